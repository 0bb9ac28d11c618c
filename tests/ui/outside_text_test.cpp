// Texts that come from outside the agent (device and certificate fields, the service error, the
// update feed, configuration values and paths, the calling system, driver errors) in every
// window: markup in them is shown as typed and never read, so no file an <img> names is opened;
// and long texts without a space stay inside windows of the sizes they open at.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QFile>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <atomic>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cert/cert_builder.hpp"
#include "config/child_process.hpp"
#include "pin/pin_rules.hpp"
#include "service/pk_service_access.hpp"
#include "service/update_check.hpp"
#include "ui/main_window_fixture.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"
#include "ui/pin_action_window.hpp"
#include "ui/theme.hpp"
#include "ui/window_parts.hpp"

namespace tavro::uitest {
namespace {

namespace fs = std::filesystem;
namespace tc = cert::testcert;

// The exact titles the checks pass to windowTitled to find the certificate, about and PIN prompt
// windows once their openers have run.
const QString kCertTitle = QStringLiteral("Гэрчилгээ");
const QString kAboutTitle = QStringLiteral("Тухай");
const QString kPinTitle = QStringLiteral("Пин код");

// Reports whether anything in a folder was opened or read since the last question.
class OpenWatch {
  public:
    // IN_NONBLOCK lets opened() drain the queue without waiting when nothing happened, and the
    // watch on the folder itself reports IN_OPEN and IN_ACCESS for any file inside it. Failures
    // here are EXPECTs, so a test with a broken watch goes on and fails at its first check.
    explicit OpenWatch(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS), 0);
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Reads until the non-blocking descriptor has nothing left, so each call both answers and
    // empties the queue. Any event counts, whichever file it names. The buffer is aligned for
    // inotify_event because the kernel writes whole event records into it.
    bool opened() {
        alignas(inotify_event) char events[4096];
        bool any = false;
        while (::read(fd_, events, sizeof events) > 0) any = true;
        return any;
    }

  private:
    int fd_;
};

// How many pixels of the image are painted.
int inkOf(const QImage& image) {
    // A pixel counts as ink when its alpha is above zero, whatever its colour, so a glyph pixel
    // and a loaded picture's pixel weigh the same.
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ink += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    return ink;
}

// The label as it paints itself, without any background, at the height its text needs (a window
// with more content than room squeezes some labels).
QImage painted(QLabel* label) {
    // A label squeezed below the height its wrapped text needs would clip lines, and the missing
    // ink would fail a label that shows its text correctly. Growing it here resizes the live
    // label.
    if (label->height() < label->heightForWidth(label->width()))
        label->resize(label->width(), label->heightForWidth(label->width()));
    // The buffer starts fully transparent, and render is given only DrawChildren, not
    // DrawWindowBackground, so every inked pixel comes from the label's own painting.
    QImage image(label->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    label->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The label's characters drawn one by one as plain text in its font and width.
QImage asTyped(QLabel* label) {
    // Four times the label's height plus 100 pixels leaves room for every line, even when wrapping
    // anywhere breaks the text into more lines than the label used. Rows left unused stay
    // transparent and add no ink.
    QImage image(label->width(), label->height() * 4 + 100, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(label->font());
    painter.setPen(Qt::black);
    // The raw text() is drawn with TextWrapAnywhere, so tags and entities appear as their
    // characters and a long text without spaces still wraps inside the width.
    painter.drawText(QRect(0, 0, label->width(), image.height()), Qt::TextWrapAnywhere,
                     label->text());
    return image;
}

// Every visible label under `root` paints its text as typed: as much ink as its characters
// drawn plainly (markup read as such draws far fewer: "x" for <b>x</b>, "&" for &amp;, an image
// or nothing for <img>).
void expectLabelsAsTyped(QWidget* root, const std::string& where) {
    // Hidden or empty labels paint nothing and would give zero against zero, so they are skipped.
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        SCOPED_TRACE(where + ": " + label->objectName().toStdString() + " \"" +
                     label->text().toStdString() + "\"");
        const int shown = inkOf(painted(label));
        const int typed = inkOf(asTyped(label));
        // The painted ink must fall strictly between three quarters and four thirds of the plain
        // ink. For example, with typed = 400 the bounds are shown > 300 and shown < 533 (integer
        // division). Bold "x" in place of "<b>x</b>" falls far below the lower bound.
        EXPECT_GT(shown, typed * 3 / 4);
        EXPECT_LT(shown, typed * 4 / 3);
    }
}

// Every selectable value under `root` holds its text as typed, with no image in it.
void expectValuesAsTyped(QWidget* root, const std::string& where) {
    // Walks every fragment of every block in each value's document. An <img> read as markup leaves
    // an image-format fragment even when its file could not be loaded, so this check catches it
    // where ink alone might not.
    for (auto* value : root->findChildren<ui::SelectableText*>()) {
        SCOPED_TRACE(where + ": " + value->text().toStdString());
        for (QTextBlock b = value->document()->begin(); b.isValid(); b = b.next()) {
            for (auto it = b.begin(); !it.atEnd(); ++it)
                EXPECT_FALSE(it.fragment().charFormat().isImageFormat());
        }
    }
}

// The labels of these names under `root` all show `text`, with or without words around it.
void expectCarried(QWidget* root, const std::vector<const char*>& names, const QString& text) {
    // ASSERT_TRUE inside this void helper returns only from the helper, so a missing name skips
    // the remaining names while the caller goes on.
    for (const char* name : names) {
        auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_TRUE(label) << name;
        EXPECT_TRUE(label->isVisible()) << name;
        EXPECT_TRUE(label->text().contains(text)) << name << ": " << label->text().toStdString();
    }
}

// Counts the selectable values whose text contains `text`. Reaching `count` or more passes, so
// additional matches never fail the check.
bool valuesCarry(QWidget* root, const QString& text, int count) {
    int found = 0;
    for (auto* value : root->findChildren<ui::SelectableText*>())
        found += value->text().contains(text) ? 1 : 0;
    return found >= count;
}

// A folder whose path holds `text`; a "/" in it makes more folders, so the whole text is there.
std::string folderNamed(const std::string& base, const std::string& text) {
    // create_directories makes every level, so for "<img src=\"/dev/zero\">" it builds nested
    // folders and the returned string still holds the whole text, slashes included.
    const std::string path = base + "/" + text;
    fs::create_directories(path);
    return path;
}

void closeWindowTitled(const QString& title) {
    // Only the first window found with that title is closed, yet the wait passes only once no
    // window of that title is left.
    if (QWidget* w = windowTitled(title)) w->close();
    EXPECT_TRUE(pumpUntil([&] { return windowTitled(title) == nullptr; }));
}

std::shared_ptr<CertRes> certRecord(const std::string& text) {
    // Cert64 holds a certificate actually built and encoded from default fields, so the window has
    // something decodable. Every holder field it shows carries the probe text instead.
    auto record = std::make_shared<CertRes>();
    record->Cert64 = tc::base64(tc::makeCert({}));
    record->Serial = text;
    record->Certificate.Surname = text;
    record->Certificate.Givenname = text;
    record->Certificate.RegNum = text;
    record->Certificate.OrganizationName = text;
    record->Certificate.Title = text;
    record->Certificate.PhoneNo = text;
    return record;
}

// With TAVRO_SCREENSHOT_DIR set, the window is saved there as <name>.png.
void saveScreenshot(QWidget* window, const std::string& name) {
    // An unset or empty variable saves nothing. The result of save() is ignored, so a missing
    // folder means no file and no failure.
    const char* dir = std::getenv("TAVRO_SCREENSHOT_DIR");
    if (dir == nullptr || *dir == '\0') return;
    window->grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

// A PIN prompt naming `text` as action, system and device, waiting on a thread of its own as a
// request does; its window is closed and the prompt's end awaited when it goes.
class Prompt {
  public:
    // promptPin blocks until the prompt ends, so it runs on its own thread, as a request would.
    // done_ is set once it returns.
    Prompt(ui::Application& app, const std::string& text)
        : thread_([this, &app, text] {
              ui::promptPin(app, PinContext{text, text, text});
              done_ = true;
          }) {
        // The window must exist before the checks look it up. Pumping posted events afterwards
        // lets its layout settle first.
        EXPECT_TRUE(pumpUntil([] { return windowTitled(kPinTitle) != nullptr; }));
        pumpPosted();
    }
    ~Prompt() {
        // Closing the window is what ends the blocked promptPin. Waiting for done_ here keeps the
        // jthread join that follows from waiting on a prompt that is still open.
        if (QWidget* w = windowTitled(kPinTitle)) w->close();
        EXPECT_TRUE(pumpUntil([this] { return done_.load(); }));
    }
    Prompt(const Prompt&) = delete;
    Prompt& operator=(const Prompt&) = delete;

  private:
    // Declared before thread_, so thread_ is destroyed and joined first, while the lambda can
    // still write done_.
    std::atomic<bool> done_{false};
    std::jthread thread_;
};

class OutsideTextTest : public MainWindowTest {
  protected:
    // Sends one text through every outside source the main window shows: the service error, the
    // expiry warning, the update version, and the device and certificate fields.
    void mainWindowAndDeviceList(const std::string& text) {
        const QString q = ui::toQ(text);
        svc->SetServiceError(text);
        PkServiceTestAccess::expiryWarn(*svc).store(
            std::make_shared<const expiryWarning>(expiryWarning{2, text}));
        auto release = std::make_shared<ReleaseInfo>();
        release->Version = text;
        release->URL = "https://example.test/";
        PkServiceTestAccess::update(*svc).store(release);
        auto device =
            std::make_shared<Device>(*testing::MakeDevice(562, text, text, {certRecord(text)}));
        device->TypeName = text;
        QWidget* w = open();
        ASSERT_TRUE(w);
        showDevices({device});
        // The device box starts closed. Clicking its header shows the certificate labels that
        // expectCarried requires to be visible.
        QTest::mouseClick(child("deviceHeader"), Qt::LeftButton);
        refresh();
        expectCarried(w,
                      {"serviceErrorText", "expiryWarningText", "updateText", "deviceName",
                       "deviceType", "certHolder", "certRegNum", "certOrganization", "certSerial"},
                      q);
        expectLabelsAsTyped(w, "main window");
        saveScreenshot(w, "main_window_" + shotSuffix);
        // Closing the window and waiting for Active() to reach zero leaves no window behind, so
        // the next round's open() starts fresh.
        app->MainWindow()->Close();
        ASSERT_TRUE(pumpUntil([&] { return app->Active() == 0; }));
    }

    void certWindow(const std::string& text) {
        // HOME becomes a folder named by the text, so the export path shown after "Хадгалсан: "
        // carries the text as well.
        test::ScopedEnv home("HOME", folderNamed(homes.path(), text));
        ui::openCertWindow(*app, certRecord(text));
        ASSERT_TRUE(pumpUntil([] { return windowTitled(kCertTitle) != nullptr; }));
        QWidget* w = windowTitled(kCertTitle);
        QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("certExport")), Qt::LeftButton);
        auto* message = w->findChild<QLabel*>(QStringLiteral("certExported"));
        ASSERT_TRUE(pumpUntil([&] { return message->isVisible(); }));
        EXPECT_TRUE(message->text().startsWith(QStringLiteral("Хадгалсан: ")))
            << message->text().toStdString();
        expectCarried(w, {"certHeader", "certExported"}, ui::toQ(text));
        // At least four selectable certificate values must contain the text. The certRecord fields
        // are the source for these.
        EXPECT_TRUE(valuesCarry(w, ui::toQ(text), 4));
        expectLabelsAsTyped(w, "certificate window");
        saveScreenshot(w, "certificate_window_" + shotSuffix);
        expectValuesAsTyped(w, "certificate window");
        closeWindowTitled(kCertTitle);
    }

    void aboutWindow(const std::string& text) {
        const std::string folder = folderNamed(homes.path(), text);
        // The configuration folder and the log file both lie under the folder named by the text.
        // Together with the update version, that gives the three values checked below.
        test::ScopedEnv xdg("XDG_CONFIG_HOME", folder);
        svc->SetLogPath(folder + "/error.log");
        auto release = std::make_shared<ReleaseInfo>();
        release->Version = text;
        PkServiceTestAccess::update(*svc).store(release);
        ui::openAboutWindow(*app, *svc);
        ASSERT_TRUE(pumpUntil([] { return windowTitled(kAboutTitle) != nullptr; }));
        QWidget* w = windowTitled(kAboutTitle);
        EXPECT_TRUE(valuesCarry(w, ui::toQ(text), 3)) << "update, log file, configuration";
        expectLabelsAsTyped(w, "about window");
        saveScreenshot(w, "about_window_" + shotSuffix);
        expectValuesAsTyped(w, "about window");
        closeWindowTitled(kAboutTitle);
    }

    void pinWindow(const std::string& text) {
        // The Prompt's destructor, at the end of this method, closes the window and waits for the
        // prompt thread.
        Prompt prompt(*app, text);
        QWidget* w = windowTitled(kPinTitle);
        ASSERT_TRUE(w);
        expectCarried(w, {"actionLabel", "systemLabel", "deviceLabel"}, ui::toQ(text));
        expectLabelsAsTyped(w, "PIN window");
        saveScreenshot(w, "pin_window_" + shotSuffix);
    }

    void pinChangeWindow(const std::string& text) {
        auto device = std::make_shared<Device>(
            *testing::MakeDevice(562, "serial-1", text, {certRecord(text)}));
        device->TypeName = text;
        const QString title = ui::toQ(pin::title(pin::PinActionChange));
        // The runner given to the window fails every time, with the text as its error, so the
        // window's message can only come from here. No driver is reached.
        app->NewWindow(
            pin::title(pin::PinActionChange),
            ui::newPinActionWindow(*svc, device, pin::PinActionChange,
                                   [text](const Device&, pin::pinAction, std::string_view,
                                          std::string_view) -> std::expected<void, std::string> {
                                       return std::unexpected(text);
                                   }),
            ui::WindowOptions{440, 480});
        ASSERT_TRUE(pumpUntil([&] { return windowTitled(title) != nullptr; }));
        QWidget* w = windowTitled(title);
        // One current PIN and a repeated new PIN fill the three fields. The wait below passes only
        // if the submit reaches the runner, because only its error equals the text.
        const char* pins[] = {"1234", "56789", "56789"};
        for (int i = 0; i < 3; ++i) {
            auto* field = w->findChild<QLineEdit*>(QStringLiteral("field%1").arg(i));
            ASSERT_TRUE(field) << i;
            QTest::keyClicks(field, QString::fromLatin1(pins[i]));
        }
        QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("submit")), Qt::LeftButton);
        auto* message = w->findChild<QLabel*>(QStringLiteral("message"));
        ASSERT_TRUE(pumpUntil([&] {
            return message->isVisible() && message->text() == ui::toQ(text);
        })) << message->text().toStdString();
        expectCarried(w, {"deviceLine", "message"}, ui::toQ(text));
        expectLabelsAsTyped(w, "PIN change window");
        saveScreenshot(w, "pin_change_window_" + shotSuffix);
        closeWindowTitled(title);
    }

    // Set by the markup test before each round. The window helpers append it to their screenshot
    // names.
    std::string shotSuffix;  // names the screenshots of the text being shown
    test::TempFolder probeFolder;
    test::TempFolder homes;
};

TEST_F(OutsideTextTest, MarkupIsShownAsTypedInEveryWindowAndNoImageIsRead) {
    // A real picture: a window that read markup would open it.
    const std::string probe = probeFolder / "probe.png";
    QImage picture(8, 8, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString(probe)));
    OpenWatch watch(probeFolder.path());
    // The picture was saved before the watch started, so the queue starts empty.
    ASSERT_FALSE(watch.opened());
    // The watch sees the picture opened: a read planted here shows.
    {
        // Reading the file once proves the watch reports reads in this folder. The opened() call
        // below also drains those events, so the loop starts clean.
        QFile planted(QString::fromStdString(probe));
        ASSERT_TRUE(planted.open(QIODevice::ReadOnly));
        ASSERT_FALSE(planted.read(1).isEmpty());
    }
    ASSERT_TRUE(watch.opened()) << "the watch would not see the picture read";

    // The four rounds cover a tag, an entity, an image naming the probe file, and an image naming
    // /dev/zero.
    const std::vector<std::string> texts = {"<b>x</b>", "&amp;", "<img src=\"" + probe + "\">",
                                            "<img src=\"/dev/zero\">"};
    const char* suffixes[] = {"markup_bold", "markup_entity", "markup_image", "markup_dev_zero"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        SCOPED_TRACE(text);
        shotSuffix = suffixes[i];
        // A window that read /dev/zero as a picture would fill the memory: only once the others
        // have shown they read no markup.
        if (text.find("/dev/zero") != std::string::npos && HasFailure()) return;
        mainWindowAndDeviceList(text);
        certWindow(text);
        aboutWindow(text);
        pinWindow(text);
        pinChangeWindow(text);
        // ASSERTs inside the helpers leave only the helper. This check stops the loop after a
        // fatal failure in any window.
        ASSERT_FALSE(HasFatalFailure());
        // Each opened() call drains the queue, so a failure here points to the text of the current
        // round.
        ASSERT_FALSE(watch.opened()) << "a window opened the file its text names";
    }
}

// Where the widget lies in `root`.
QRect rectIn(QWidget* root, QWidget* w) {
    // Keeps the widget's size and moves its origin into root's coordinates, so rectangles from
    // different parents can be compared.
    return QRect(w->mapTo(root, QPoint(0, 0)), w->size());
}

TEST_F(OutsideTextTest, LongTextsStayInsideTheMainWindow) {
    // Texts without spaces: a 200-character name, a 300-digit serial, and a version of "1." plus
    // 398 nines, 400 characters in all.
    const std::string label(200, 'L');
    const std::string serial(300, '7');
    std::string version = "1.";
    version += std::string(398, '9');
    auto release = std::make_shared<ReleaseInfo>();
    release->Version = version;
    release->URL = "https://example.test/";
    PkServiceTestAccess::update(*svc).store(release);
    auto cert = std::make_shared<CertRes>(*testing::MakeCert(serial, "Бат", "Дорж", std::nullopt));
    QWidget* w = open();
    ASSERT_TRUE(w);
    showDevices({testing::MakeDevice(562, "serial-long", label, {cert}),
                 testing::MakeDevice(818, "serial-short", "Богино")});
    // Opens every device box, so the labels of both devices and the long certificate are laid out.
    for (QWidget* header : visibleNamed(w, "deviceHeader"))
        QTest::mouseClick(header, Qt::LeftButton);
    refresh();
    saveScreenshot(w, "main_window_long_texts");

    // The long texts must not widen the window or raise its minimum width past the 800 it opens
    // at.
    EXPECT_EQ(w->width(), 800);
    EXPECT_LE(w->minimumSizeHint().width(), 800);
    auto* scroll = child<QScrollArea>("deviceScroll");
    QWidget* viewport = scroll->viewport();
    const QRect view = rectIn(w, viewport);

    // Each dot and chevron, scrolled to, is painted inside the view.
    const std::vector<QWidget*> dots = visibleNamed(w, "statusDot");
    const std::vector<QWidget*> chevrons = visibleNamed(w, "chevron");
    ASSERT_EQ(dots.size(), 2u);
    ASSERT_EQ(chevrons.size(), 2u);
    for (std::size_t i = 0; i < dots.size(); ++i) {
        SCOPED_TRACE(i);
        // Scrolling the dot into view first makes its position and colour readable in the grabbed
        // image.
        scroll->ensureWidgetVisible(dots[i]);
        pumpPosted();
        const QImage shot = w->grab().toImage();
        // The pixel reads rely on a device pixel ratio of one, where the grab is as wide as the
        // window.
        ASSERT_EQ(shot.width(), 800) << "one pixel per dp";
        const QRect dot = rectIn(w, dots[i]);
        EXPECT_TRUE(view.contains(dot)) << dot.x() << " in a view to " << view.right();
        EXPECT_EQ(shot.pixelColor(dot.center()), ui::emptyTextColor) << "the dot is painted there";
        const QRect chevron = rectIn(w, chevrons[i]);
        EXPECT_TRUE(view.contains(chevron)) << chevron.x() << " in a view to " << view.right();
        // An open box's chevron points down: its middle is filled.
        EXPECT_EQ(shot.pixelColor(chevron.center()), ui::textSecondary)
            << "the chevron is painted there";
    }
    // Each open box must end within the scroll view rather than beyond its right edge.
    for (QWidget* box : visibleNamed(w, "deviceBox"))
        EXPECT_LE(rectIn(w, box).right(), view.right());
    for (const char* name : {"deviceName", "certSerial"}) {
        for (QLabel* l : viewport->findChildren<QLabel*>(QString::fromLatin1(name)))
            EXPECT_LE(rectIn(w, l).right(), view.right()) << name;
    }

    // The update row carries the 400-character version next to the download button.
    auto* download = child<QPushButton>("downloadButton");
    ASSERT_TRUE(shown(download));
    const QImage shot = w->grab().toImage();
    const QRect button = rectIn(w, download);
    EXPECT_TRUE(w->rect().contains(button)) << button.x() << "," << button.width();
    // Reads the fill four pixels in from the button's left edge at mid height, away from its text.
    EXPECT_EQ(shot.pixelColor(button.left() + 4, button.center().y()), ui::primaryColor);
    QLabel* updateText = child<QLabel>("updateText");
    // The version must wrap to the left of the button rather than pushing the button out of the
    // window.
    EXPECT_LE(rectIn(w, updateText).right(), button.left());
    // Four hundred characters of unbroken text need more than three lines at this width, so a
    // single clipped line fails here.
    EXPECT_GT(updateText->height(), updateText->fontMetrics().height() * 3)
        << "the version wraps onto further lines";
}

TEST_F(OutsideTextTest, LongTextsKeepTheSecondaryWindowsAtTheirSizes) {
    // Three hundred characters with no space, used for every outside field of each secondary
    // window.
    const std::string text(300, 'W');
    // Each window must keep the exact size it opened at, its minimum width must fit inside that
    // size, and no visible label may run past the window's right edge.
    auto expectInside = [](QWidget* w, QSize size, const std::string& which) {
        SCOPED_TRACE(which);
        saveScreenshot(w, which + "_long_texts");
        EXPECT_EQ(w->size(), size);
        EXPECT_LE(w->minimumSizeHint().width(), size.width());
        for (QLabel* l : w->findChildren<QLabel*>()) {
            if (l->isVisible()) {
                EXPECT_LE(rectIn(w, l).right(), w->width()) << l->text().size();
            }
        }
    };

    // HOME points to an existing temporary folder while the certificate window is open.
    test::ScopedEnv home("HOME", homes.path());
    ui::openCertWindow(*app, certRecord(text));
    ASSERT_TRUE(pumpUntil([] { return windowTitled(kCertTitle) != nullptr; }));
    pumpPosted();
    expectInside(windowTitled(kCertTitle), {520, 640}, "certificate_window");
    closeWindowTitled(kCertTitle);

    auto release = std::make_shared<ReleaseInfo>();
    release->Version = text;
    PkServiceTestAccess::update(*svc).store(release);
    // The log path puts the long text in a folder name, so the about window shows a path without
    // breaks.
    svc->SetLogPath(homes.path() + "/" + text + "/error.log");
    ui::openAboutWindow(*app, *svc);
    ASSERT_TRUE(pumpUntil([] { return windowTitled(kAboutTitle) != nullptr; }));
    pumpPosted();
    expectInside(windowTitled(kAboutTitle), {480, 420}, "about_window");
    closeWindowTitled(kAboutTitle);

    {
        // The block ends the Prompt's scope, which closes the PIN window and waits for the prompt
        // before the next window opens.
        Prompt prompt(*app, text);
        ASSERT_TRUE(windowTitled(kPinTitle));
        expectInside(windowTitled(kPinTitle), {400, 330}, "pin_window");
    }

    auto device =
        std::make_shared<Device>(*testing::MakeDevice(562, "serial-1", text, {certRecord(text)}));
    // Opened through the regular opener with the service's own operation. Nothing is submitted, so
    // only the layout is checked.
    ui::openPinActionWindow(*app, *svc, device, pin::PinActionChange);
    const QString title = ui::toQ(pin::title(pin::PinActionChange));
    ASSERT_TRUE(pumpUntil([&] { return windowTitled(title) != nullptr; }));
    pumpPosted();
    expectInside(windowTitled(title), {440, 480}, "pin_change_window");
    closeWindowTitled(title);
}

}  // namespace
}  // namespace tavro::uitest
