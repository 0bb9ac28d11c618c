// The about window: its rows with and without a newer release, the platform name, the folder
// buttons through a stand-in opener (folders made anew with mode 0755, warnings in the log),
// Escape, and one window per ShowAbout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/child_process.hpp"
#include "log/log.hpp"
#include "service/agent_fixture.hpp"
#include "service/pk_service_access.hpp"
#include "service/update_check.hpp"
#include "ui/about_window.hpp"
#include "ui/openers.hpp"
#include "ui/service_desktop.hpp"
#include "ui/theme.hpp"
#include "ui/window_parts.hpp"
#include "ui_fixture.hpp"

namespace tavro::uitest {
namespace {

namespace fs = std::filesystem;

const QString kTitle = QStringLiteral("Тухай");

// The process log goes to a file of this program, read back by the tests.
class LogEnv final : public ::testing::Environment {
  public:
    // Runs once before any test because it is registered as a global environment. It starts the
    // logger at debug level, writing to test.log in its own temporary folder. A failed InitLogger
    // stops the setup and prints the returned error.
    void SetUp() override {
        const auto made = log::InitLogger("debug", folder.path() + "/test.log");
        ASSERT_TRUE(made.has_value()) << made.error();
    }
    // Must build the same path that SetUp passes to InitLogger, or logged() reads a file the
    // logger never writes.
    std::string Path() const { return folder.path() + "/test.log"; }
    test::TempFolder folder;
};
// AddGlobalTestEnvironment takes ownership of the LogEnv, so kLog stays a valid raw pointer for
// the whole run without being deleted here.
LogEnv* const kLog = static_cast<LogEnv*>(::testing::AddGlobalTestEnvironment(new LogEnv));

// The log's entries with this message.
std::vector<nlohmann::json> logged(const std::string& msg) {
    // Reads the whole log on every call, so entries from tests that ran earlier in the same
    // process are still there. That is why AnOpenerThatCannotStartIsLogged compares counts taken
    // before and after its click.
    std::vector<nlohmann::json> out;
    std::istringstream lines(test::ReadFile(kLog->Path()));
    for (std::string line; std::getline(lines, line);) {
        // With exceptions turned off, a line that is not JSON, such as a half-written last line,
        // comes back discarded and is skipped instead of throwing. An entry without a msg key
        // compares as an empty string.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded() && entry.value("msg", "") == msg) out.push_back(entry);
    }
    return out;
}

// Pairs each fieldRow's label text with its value text, in the order findChildren returns them.
// The expected rows in ShowsTheRows are listed in that same order.
std::vector<std::pair<std::string, std::string>> shownRows(QWidget* window) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (QWidget* row : window->findChildren<QWidget*>(QStringLiteral("fieldRow"))) {
        rows.emplace_back(
            ui::fromQ(row->findChild<QLabel*>(QStringLiteral("fieldLabel"))->text()),
            ui::fromQ(row->findChild<ui::SelectableText*>(QStringLiteral("fieldValue"))->text()));
    }
    return rows;
}

void saveScreenshot(QWidget* window, const std::string& name) {
    const char* dir = std::getenv("TAVRO_SCREENSHOT_DIR");
    // Screenshots are taken only when TAVRO_SCREENSHOT_DIR is set and not empty. Otherwise this
    // does nothing, so normal runs write no files.
    if (dir == nullptr || *dir == '\0') return;
    window->grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

int modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    // The 07777 mask keeps the permission bits plus setuid, setgid and sticky and drops the file
    // type. A directory made as 0755 gives 0755, and a missing path gives -1, which fails any mode
    // comparison.
    return static_cast<int>(st.st_mode & 07777);
}

class AboutWindowTest : public UiTest {
  protected:
    void SetUp() override {
        // The base setup runs first, then the Agent is made. The log path points into tmp/state,
        // which does not exist yet, so the folder buttons have something to create.
        UiTest::SetUp();
        agent = std::make_unique<servicetest::Agent>();
        service().SetLogPath(tmp / "state/tavro-sign/error.log");
        fs::create_directories(tmp / "bin");
        // The stand-in opener records each target it is given, one per line.
        test::WriteFile(tmp / "bin/xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (tmp / "opened") + "'\n");
        // owner_all sets the script to 0700 so it can be executed when PATH points at tmp/bin. The
        // empty record file written next makes opened() start as an empty list.
        fs::permissions(tmp / "bin/xdg-open", fs::perms::owner_all);
        test::WriteFile(tmp / "opened", "");
    }
    void TearDown() override {
        // The desktop set by EveryShowAboutOpensAWindow holds references to *app and service(), so
        // it is dropped first. The agent is reset only after UiTest::TearDown, so the service
        // outlives the base teardown.
        service().SetDesktop(nullptr);
        UiTest::TearDown();
        agent.reset();
    }
    PkService& service() { return *agent->service; }

    QWidget* openAbout() {
        // Each call replaces the fixture's window. The wait uses EXPECT, so on timeout this
        // returns null or a hidden widget, and callers follow it with ASSERT_NE.
        window = app->NewWindow(kTitle.toStdString(), ui::newAboutWindow(service()),
                                ui::WindowOptions{480, 420});
        EXPECT_TRUE(
            pumpUntil([this] { return window->Widget() && window->Widget()->isVisible(); }));
        return window->Widget();
    }
    void closeWindow() {
        window->Close();
        // Waiting until no window is active means the next case in a loop starts with none still
        // open.
        ASSERT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
    }
    // The targets the stand-in opener was started with.
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        // Each launch of the xdg-open script appends one line, so the list keeps the order of the
        // clicks.
        std::istringstream lines(test::ReadFile(tmp / "opened"));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }

    test::TempFolder tmp;
    std::unique_ptr<servicetest::Agent> agent;
    std::shared_ptr<ui::Window> window;
};

TEST_F(AboutWindowTest, ShowsTheRows) {
    struct Case {
        std::optional<std::string> release;
        std::optional<std::string> xdgConfig, home;
        std::vector<std::pair<std::string, std::string>> rows;
    };
    // Read back from the service, so the expected log row matches whatever path SetLogPath gave in
    // SetUp.
    const std::string log = service().logPath();
    const std::string system = ui::platformName();
    // The config row uses XDG_CONFIG_HOME when it is set, for example /xdg gives
    // /xdg/tavro-sign/config.yml. Without it the row falls back to HOME plus .config, and with
    // neither it is just config.yml. The extra second row appears only when a release is stored.
    const std::vector<Case> cases = {
        {std::nullopt,
         "/xdg",
         "/home/u",
         {{"Хувилбар", std::string(Version)},
          {"Систем", system},
          {"Log файл", log},
          {"Тохиргоо", "/xdg/tavro-sign/config.yml"}}},
        {"1.2.0",
         std::nullopt,
         "/home/u",
         {{"Хувилбар", std::string(Version)},
          {"Шинэчлэлт", "1.2.0 гарсан — үндсэн цонхны \"Татах\" товч"},
          {"Систем", system},
          {"Log файл", log},
          {"Тохиргоо", "/home/u/.config/tavro-sign/config.yml"}}},
        {std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"Хувилбар", std::string(Version)},
          {"Систем", system},
          {"Log файл", log},
          {"Тохиргоо", "config.yml"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release.value_or("no release"));
        test::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdgConfig);
        test::ScopedEnv home("HOME", c.home);
        if (c.release) {
            auto release = std::make_shared<ReleaseInfo>();
            release->Version = *c.release;
            // The stored release is what the window reads when it is built. Storing nullptr in the
            // else branch clears the release left by the previous case.
            PkServiceTestAccess::update(service()).store(release);
        } else {
            PkServiceTestAccess::update(service()).store(nullptr);
        }
        QWidget* w = openAbout();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(shownRows(w), c.rows);
        // A release published while the window is open does not appear in it.
        auto later = std::make_shared<ReleaseInfo>();
        later->Version = "9.9.9";
        PkServiceTestAccess::update(service()).store(later);
        // Forces a frame after storing 9.9.9. Unchanged rows show that they are fixed when the
        // window is built, not re-read on each frame.
        window->FrameNow();
        EXPECT_EQ(shownRows(w), c.rows);
        // Only the case with a release is saved, so the screenshot includes the extra update row.
        if (c.release) saveScreenshot(w, "about_window");
        closeWindow();
    }
}

// The full platform name is checked only on x86_64. The table then shows that known architecture
// names get a label and unknown ones, such as riscv64, pass through unchanged.
TEST(PlatformName, NamesTheArchitecture) {
#if defined(__x86_64__)
    EXPECT_EQ(ui::platformName(), "Linux 64-bit");
#endif
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"amd64", "64-bit"}, {"arm64", "ARM64"}, {"386", "32-bit"}, {"riscv64", "riscv64"}};
    for (const auto& [arch, label] : cases) EXPECT_EQ(ui::architectureLabel(arch), label) << arch;
}

TEST_F(AboutWindowTest, FolderButtonsMakeTheFolderAndOpenIt) {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", tmp / "config");
    // With PATH holding only tmp/bin, the recording script is the only xdg-open the window can
    // start.
    test::ScopedEnv path("PATH", tmp / "bin");
    // Without a umask the modes show what the code asked for.
    struct NoUmask {
        // With a umask of 022, a folder requested as 0777 would also end up as 0755, so clearing
        // the umask makes the check prove the code asked for 0755. The destructor restores the old
        // mask.
        mode_t old = ::umask(0);
        ~NoUmask() { ::umask(old); }
    } noUmask;
    QWidget* w = openAbout();
    ASSERT_NE(w, nullptr);

    struct Case {
        const char* button;
        std::string folder;
        std::string parent;
    };
    // The log folder is the directory of error.log. Each button must create both its folder and
    // the parent that did not exist yet.
    const std::vector<Case> cases = {
        {"aboutLog", tmp / "state/tavro-sign", tmp / "state"},
        {"aboutConfig", tmp / "config/tavro-sign", tmp / "config"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // The folder must be missing beforehand, so its existence afterwards comes from the click.
        ASSERT_FALSE(fs::exists(c.folder));
        QTest::mouseClick(w->findChild<QPushButton*>(c.button), Qt::LeftButton);
        expected.push_back(c.folder);
        // expected grows by one per click. Comparing it with the whole list proves each click
        // started exactly one opener, with the right target and in order.
        EXPECT_TRUE(pumpUntil([&] { return opened() == expected; })) << opened().size();
        EXPECT_EQ(modeOf(c.folder), 0755);
        EXPECT_EQ(modeOf(c.parent), 0755);
    }
    // The log folder deleted after start is made again on the next click.
    fs::remove_all(tmp / "state");
    QTest::mouseClick(w->findChild<QPushButton*>("aboutLog"), Qt::LeftButton);
    expected.push_back(tmp / "state/tavro-sign");
    EXPECT_TRUE(pumpUntil([&] { return opened() == expected; }));
    EXPECT_EQ(modeOf(tmp / "state/tavro-sign"), 0755);
    // A successful create and open log nothing, so neither warning may appear anywhere in the log
    // read so far.
    EXPECT_TRUE(logged("create folder").empty());
    EXPECT_TRUE(logged("open folder").empty());
}

TEST_F(AboutWindowTest, AFolderThatCannotBeMadeIsLoggedAndStillOpened) {
    test::WriteFile(tmp / "file", "x");
    // tmp/file is a regular file, so tmp/file/logs cannot be created. That failure's message
    // contains "Not a directory".
    service().SetLogPath(tmp / "file/logs/error.log");
    test::ScopedEnv path("PATH", tmp / "bin");
    QWidget* w = openAbout();
    ASSERT_NE(w, nullptr);
    const std::string folder = tmp / "file/logs";
    QTest::mouseClick(w->findChild<QPushButton*>("aboutLog"), Qt::LeftButton);
    // The opener is started with the folder even though creating it failed.
    EXPECT_TRUE(pumpUntil([&] { return opened() == std::vector<std::string>{folder}; }));
    // The warning is awaited separately because it may be written after the opener has already
    // run.
    EXPECT_TRUE(pumpUntil([&] { return !logged("create folder").empty(); }));
    const auto entries = logged("create folder");
    // Exactly one warning is expected, and it carries the level, the folder it tried to create and
    // the system error text.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["level"], "warn");
    EXPECT_EQ(entries[0]["dir"], folder);
    EXPECT_THAT(entries[0]["error"].get<std::string>(), ::testing::HasSubstr("Not a directory"));
}

TEST_F(AboutWindowTest, AnOpenerThatCannotStartIsLogged) {
    fs::create_directories(tmp / "empty");
    // PATH names an empty folder, so no xdg-open can be found and the launch fails.
    test::ScopedEnv path("PATH", tmp / "empty");
    QWidget* w = openAbout();
    ASSERT_NE(w, nullptr);
    const std::string folder = tmp / "state/tavro-sign";
    // The log already holds entries from earlier tests, so only the entries added by this click
    // are counted.
    const std::size_t before = logged("open folder").size();
    QTest::mouseClick(w->findChild<QPushButton*>("aboutLog"), Qt::LeftButton);
    EXPECT_TRUE(pumpUntil([&] { return logged("open folder").size() > before; }));
    const auto entries = logged("open folder");
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back()["level"], "warn");
    EXPECT_EQ(entries.back()["dir"], folder);
    EXPECT_THAT(entries.back()["error"].get<std::string>(), ::testing::HasSubstr("xdg-open"));
    // The folder is made even so.
    EXPECT_TRUE(fs::is_directory(folder));
    // The failed launch leaves the window open and still findable by its title.
    EXPECT_EQ(windowTitled(kTitle), w);
}

TEST_F(AboutWindowTest, EscapeRightAfterOpeningOrCloseButtonClosesIt) {
    ui::openAboutWindow(*app, service());
    ASSERT_TRUE(pumpUntil([] { return windowTitled(kTitle) != nullptr; }));
    QWidget* w = windowTitled(kTitle);
    // Escape goes to the window's handle, so a widget must already have focus right after opening
    // for the key to reach the window.
    ASSERT_NE(w->focusWidget(), nullptr);
    QTest::keyClick(w->windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(pumpUntil([this] { return app->Active() == 0; }));

    ui::openAboutWindow(*app, service());
    ASSERT_TRUE(pumpUntil([] { return windowTitled(kTitle) != nullptr; }));
    w = windowTitled(kTitle);
    QTest::mouseClick(w->findChild<QPushButton*>("aboutClose"), Qt::LeftButton);
    EXPECT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
}

TEST_F(AboutWindowTest, EveryShowAboutOpensAWindow) {
    // With a ServiceDesktop set, ShowAbout opens a window through the app. Two calls must give two
    // windows rather than reusing one, each at the 480 by 420 size.
    service().SetDesktop(std::make_shared<ui::ServiceDesktop>(*app, service(), nullptr));
    service().ShowAbout();
    service().ShowAbout();
    EXPECT_TRUE(pumpUntil([] { return windowsTitled(kTitle) == 2; }));
    EXPECT_EQ(app->Active(), 2);
    EXPECT_EQ(windowTitled(kTitle)->size(), QSize(480, 420));
}

}  // namespace
}  // namespace tavro::uitest
