/*
 * Builds the About window of the GUI. The constructor gathers version, update notice, platform
 * label, log path and config path once as label and value pairs. Run lays out a title, one row per
 * pair and three buttons, and Frame moves focus into the content once. The log and config buttons
 * create their folder if missing and open it on a background task.
 */
#include "ui/about_window.hpp"

#include <sys/stat.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/folders.hpp"
#include "platform/open_path.hpp"
#include "service/pk_service.hpp"
#include "service/update_check.hpp"
#include "ui/application.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"
#include "ui/theme.hpp"
#include "ui/thread_pools.hpp"
#include "ui/window_parts.hpp"

namespace tavro::ui {

namespace {

// Width of the label column that fieldRow gives each field.
constexpr int kLabelWidth = 100;

// The short name of the architecture this program is compiled for.
constexpr std::string_view buildArch() {
#if defined(__x86_64__)
    // Only the branch matching the target's predefined macros is compiled, so the result is fixed
    // at build time.
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "ppc64le";
#elif defined(__powerpc64__)
    return "ppc64";
#elif defined(__s390x__)
    return "s390x";
#elif defined(__loongarch64)
    return "loong64";
#elif defined(__mips64) && defined(__MIPSEL__)
    return "mips64le";
#elif defined(__mips64)
    return "mips64";
#elif defined(__mips__) && defined(__MIPSEL__)
    return "mipsle";
#elif defined(__mips__)
    return "mips";
#else
    return "unknown";
#endif
}

// Every missing folder of the path with mode 0755 (before the umask); an existing folder is
// fine. The error text on failure.
std::optional<std::string> makeFolders(const std::string& dir) {
    // Each prefix ending before a '/' is created, then the whole path. For "/a/b" the tries are
    // "/a" and "/a/b"; a leading '/' is passed over because the search starts at pos+1, and a
    // prefix ending in '/' (from "a//b" or "a/") is skipped.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (part.empty() || part.back() == '/') continue;
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return fmt::format("mkdir {}: {}", part, std::strerror(errno));
    }
    // EEXIST is also returned when a file holds the name, so the last check confirms the whole
    // path is a folder.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return fmt::format("mkdir {}: {}", dir, std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fmt::format("mkdir {}: {}", dir, std::strerror(ENOTDIR));
    return std::nullopt;
}

// The folder that holds the file; "." for a bare file name, empty for no file.
std::string folderOf(const std::string& file) {
    // "/tmp/logs/app.log" gives "/tmp/logs", and "app.log" gives ".".
    if (file.empty()) return {};
    const std::string parent = std::filesystem::path(file).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

// The folder work (mkdir, spawn) stays off the GUI thread.
void openDirAsync(std::string dir) {
    if (dir.empty()) return;
    // The lambda owns its own copy of the path, so the caller's string need not outlive the task.
    RunInBackground([dir = std::move(dir)] { openDir(dir); });
}

}  // namespace

// Only three architectures get a friendlier label; any other, such as "riscv64", is shown as it
// is.
std::string architectureLabel(std::string_view arch) {
    if (arch == "amd64") return "64-bit";
    if (arch == "arm64") return "ARM64";
    if (arch == "386") return "32-bit";
    return std::string(arch);
}

// An amd64 build gives "Linux 64-bit".
std::string platformName() {
    return "Linux " + architectureLabel(buildArch());
}

// With no user config base the result is empty. The constructor then shows "config.yml" alone, and
// the config button does nothing.
std::string userConfigDir() {
    const std::string base = config::UserConfigDir();
    if (base.empty()) return {};
    return fmt::format("{}/{}", base, platform::kInstanceName);
}

// A failed folder creation is only logged; opening is still tried.
void openDir(const std::string& dir) {
    if (dir.empty()) return;
    if (auto failed = makeFolders(dir))
        log::Warning("create folder", {{"dir", dir}, {"error", *failed}});
    if (auto opened = platform::OpenPath(dir); !opened)
        log::Warning("open folder", {{"dir", dir}, {"error", opened.error()}});
}

// The update notice is read from the service only here, so it stays as it was while the window is
// open.
aboutWindow::aboutWindow(PkService& s) : logPath_(s.logPath()) {
    std::string updateText;
    if (const std::shared_ptr<const ReleaseInfo> release = s.update())
        updateText = release->Version + " гарсан — үндсэн цонхны \"Татах\" товч";
    const std::string configDir = userConfigDir();
    const std::string configPath = configDir.empty() ? "config.yml" : configDir + "/config.yml";
    fields_ = cert::fields({"Хувилбар", std::string(Version), "Шинэчлэлт", updateText, "Систем",
                            platformName(), "Log файл", s.logPath(), "Тохиргоо", configPath});
}

void aboutWindow::Run(Window& window, QWidget& host) {
    CloseOnEscape(host, window);
    // content_ keeps the widget so that Frame can focus it; before Run it is null.
    auto* content = new SecondaryContent(host);
    content_ = content;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);

    QLabel* title = Label(QStringLiteral("Тоон гарын үсэг"), 20, primaryColor, content);
    title->setObjectName(QStringLiteral("aboutTitle"));
    title->setFont(Font(20, QFont::Medium));
    layout->addWidget(title);
    layout->addWidget(
        Label(QStringLiteral("Баталгаажуулалтын систем"), 12, textSecondary, content));
    layout->addSpacing(12);

    for (const cert::certField& field : fields_) {
        layout->addSpacing(6);
        layout->addWidget(fieldRow(field, kLabelWidth, content));
    }
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    QPushButton* logButton = FilledButton(QStringLiteral("Log хавтас"), primaryColor, 14, content);
    logButton->setObjectName(QStringLiteral("aboutLog"));
    // The log folder is fixed when the button is built, while the config folder is worked out
    // again on each click.
    QObject::connect(logButton, &QPushButton::clicked, content,
                     [dir = folderOf(logPath_)] { openDirAsync(dir); });
    buttons->addWidget(logButton, 0, Qt::AlignVCenter);
    buttons->addSpacing(8);
    QPushButton* configButton =
        FilledButton(QStringLiteral("Тохиргооны хавтас"), primaryColor, 14, content);
    configButton->setObjectName(QStringLiteral("aboutConfig"));
    QObject::connect(configButton, &QPushButton::clicked, content,
                     [] { openDirAsync(userConfigDir()); });
    buttons->addWidget(configButton, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    QPushButton* closeButton = FilledButton(QStringLiteral("Хаах"), cancelBackground, 14, content);
    closeButton->setObjectName(QStringLiteral("aboutClose"));
    // The lambda holds a reference to window, so the window must live as long as the button can be
    // clicked.
    QObject::connect(closeButton, &QPushButton::clicked, content, [&window] { window.Close(); });
    buttons->addWidget(closeButton, 0, Qt::AlignVCenter);
    layout->addLayout(buttons);
}

void aboutWindow::Frame(Window&) {
    // Called every frame; focused_ makes the focus change happen once, and only after Run has set
    // content_.
    if (!focused_ && content_) {
        // Escape must work before the user has clicked anything.
        content_->setFocus(Qt::OtherFocusReason);
        focused_ = true;
    }
}

std::shared_ptr<aboutWindow> newAboutWindow(PkService& s) {
    return std::make_shared<aboutWindow>(s);
}

void openAboutWindow(Application& app, PkService& service) {
    // Each call opens a new window with a new aboutWindow, which reads the service's state afresh.
    app.NewWindow("Тухай", newAboutWindow(service), WindowOptions{480, 420, true});
}

}  // namespace tavro::ui
