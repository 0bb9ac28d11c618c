// The main window: its boxes follow the service's published values from one refresh to the
// next, the footer follows the tray host, the download button goes through the desktop opener
// (a stand-in xdg-open on PATH), and the window publishes itself to the service while it runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cert/expiry.hpp"
#include "config/child_process.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"
#include "service/pk_service_access.hpp"
#include "service/update_check.hpp"
#include "ui/main_window_fixture.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"

namespace tavro::uitest {
namespace {

using ::testing::HasSubstr;

// Drives the main window through MainWindowTest: open() shows it through the app, and refresh()
// asks the service to redraw, then pumps until a new frame. Tests set the values the service
// publishes, either through its setters or directly through PkServiceTestAccess, then check named
// child widgets, their colours and their vertical order. OpenerTest puts a shell script named
// xdg-open first on PATH that writes its one argument to a file, so a download click can be
// checked by reading that file back. Other tests cover the footer for each tray host, the about
// link, quitting, showing one window only, the window published to the service, and fixed dialog
// sizes.
std::shared_ptr<const ReleaseInfo> release(std::string url,
                                           std::map<std::string, std::string> downloads = {}) {
    auto r = std::make_shared<ReleaseInfo>();
    r->Version = "999.1.0";
    r->URL = std::move(url);
    r->Downloads = std::move(downloads);
    return r;
}

// The window's top edge of a widget.
int topOf(QWidget* w) {
    // Mapping to the top-level window lets widgets under different parents be compared on one
    // axis.
    return w->mapTo(w->window(), QPoint(0, 0)).y();
}
int bottomOf(QWidget* w) {
    return topOf(w) + w->height();
}

TEST_F(MainWindowTest, EachBoxComesAndGoesWithItsValueAtTheNextRefresh) {
    QWidget* w = open();
    ASSERT_TRUE(w);
    QWidget* header = child("header");
    QWidget* card = child("deviceCard");
    ASSERT_TRUE(header && card);
    auto nothingBetween = [&] {
        EXPECT_FALSE(shown(child("serviceError")));
        EXPECT_FALSE(shown(child("expiryWarning")));
        EXPECT_FALSE(shown(child("updateBanner")));
        // With no boxes shown, the card must follow the header directly after the 20 dp gap.
        EXPECT_EQ(topOf(card), bottomOf(header) + 20) << "the header, the 20 dp gap, the card";
    };
    nothingBetween();

    // There is no refresh() here; the test pumps until the box appears after SetServiceError
    // alone.
    svc->SetServiceError("listen tcp 0.0.0.0:5080: bind: address already in use");
    ASSERT_TRUE(pumpUntil([&] { return shown(child("serviceError")); }));
    auto* errorText = child<QLabel>("serviceErrorText");
    EXPECT_EQ(errorText->text(), "listen tcp 0.0.0.0:5080: bind: address already in use");
    EXPECT_EQ(textColor(errorText), ui::errorText);
    QWidget* errorFill = child("serviceErrorFill");
    // The probe sits 4 px in from the left at mid-height, away from the fill's edges.
    EXPECT_EQ(pixelAt(errorFill, QPoint(4, errorFill->height() / 2)), ui::errorBackground);
    EXPECT_EQ(errorFill->mapTo(w, QPoint()).x(), 16);
    // The fill starts 16 px in and is 32 px narrower than the window: a 16 px margin on each side.
    EXPECT_EQ(errorFill->width(), w->width() - 32) << "the full width between the margins";

    // These values are stored directly through test access, and the explicit refresh() below is
    // what brings them on screen.
    PkServiceTestAccess::expiryWarn(*svc).store(
        std::make_shared<const expiryWarning>(expiryWarning{2, "5 хоног үлдлээ"}));
    PkServiceTestAccess::update(*svc).store(release("https://example.test/all"));
    refresh();
    ASSERT_TRUE(shown(child("expiryWarning")));
    EXPECT_EQ(child<QLabel>("expiryWarningText")->text(), "5 хоног үлдлээ");
    ASSERT_TRUE(shown(child("updateBanner")));
    EXPECT_EQ(child<QLabel>("updateText")->text(), "Шинэ хувилбар 999.1.0 гарсан байна.");
    EXPECT_EQ(child<QPushButton>("downloadButton")->text(), "Татах");
    // Top to bottom: header, error, warning, banner, gap, card.
    EXPECT_LT(topOf(child("serviceError")), topOf(child("expiryWarning")));
    EXPECT_LT(topOf(child("expiryWarning")), topOf(child("updateBanner")));
    // The 20 px gap now sits under the last box shown, the banner, instead of under the header.
    EXPECT_EQ(topOf(card), bottomOf(child("updateBanner")) + 20);

    // Storing null in all three clears them, and the layout must return to header, gap, card.
    PkServiceTestAccess::serviceErr(*svc).store(nullptr);
    PkServiceTestAccess::expiryWarn(*svc).store(nullptr);
    PkServiceTestAccess::update(*svc).store(nullptr);
    refresh();
    nothingBetween();
}

TEST_F(MainWindowTest, ExpiryWarningColoursFollowItsStatus) {
    struct Row {
        int status;
        QColor text;
        QColor fill;
    };
    const std::vector<Row> rows = {
        {2, ui::warningText, ui::warningBackground},
        {3, ui::errorText, ui::errorBackground},
        {2, ui::warningText, ui::warningBackground},  // back from expired
    };
    open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        PkServiceTestAccess::expiryWarn(*svc).store(
            std::make_shared<const expiryWarning>(expiryWarning{row.status, "гэрчилгээ"}));
        refresh();
        QWidget* fill = child("expiryWarningFill");
        ASSERT_TRUE(shown(fill));
        EXPECT_EQ(textColor(child<QLabel>("expiryWarningText")), row.text);
        EXPECT_EQ(pixelAt(fill, QPoint(4, fill->height() / 2)), row.fill);
    }
}

TEST_F(MainWindowTest, FooterFollowsTheTrayHost) {
    const std::string first = "Цонхыг хаасан ч гарын үсгийн сервис ажилласаар байна.";
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray);
        // HasTray is set before open(), and each pass closes its window and waits until none is
        // active, so the next pass builds a new window.
        app->HasTray = [tray] { return tray; };
        open();
        EXPECT_EQ(child<QLabel>("hint")->text().toStdString(),
                  tray ? first + " Tray icon-оос дахин нээж, гарч болно." : first);
        EXPECT_EQ(shown(child("quitButton")), !tray);
        app->MainWindow()->Close();
        ASSERT_TRUE(pumpUntil([&] { return app->Active() == 0; }));
    }
}

TEST_F(MainWindowTest, AboutLinkAsksTheServiceForTheAboutWindow) {
    open();
    QTest::mouseClick(child("aboutLink"), Qt::LeftButton);
    // No pumping is needed between the click and the check: the count is read right after
    // mouseClick returns.
    EXPECT_EQ(desktop->abouts.load(), 1);
}

TEST_F(MainWindowTest, QuitEndsTheShutdownContextAndTheWindow) {
    open();
    ASSERT_FALSE(app->Context.Done());
    QTest::mouseClick(child("quitButton"), Qt::LeftButton);
    // The context is done as soon as the click returns, but the window closes later, hence the
    // pumping. The service must then no longer publish it.
    EXPECT_TRUE(app->Context.Done());
    EXPECT_TRUE(pumpUntil([&] { return app->Active() == 0; }));
    EXPECT_EQ(svc->window(), nullptr);
}

// A folder on PATH whose xdg-open records its one argument.
class OpenerTest : public MainWindowTest {
  protected:
    void installRecorder() {
        // printf '%s' writes the argument with no trailing newline, so the recorded text compares
        // exactly with the URL.
        test::WriteFile(bin / "xdg-open",
                        "#!/bin/sh\nprintf '%s' \"$1\" > '" + bin / "opened" + "'\n");
        ::chmod((bin / "xdg-open").c_str(), 0755);
        // Prepending the folder makes this xdg-open the first one PATH finds; the ScopedEnv lives
        // in the fixture's optional for the rest of the test.
        path.emplace("PATH", bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    }
    std::string waitForOpened() {
        const std::string file = bin / "opened";
        // The file can exist before the script has written it, so the second wait runs until it is
        // non-empty. Removing it afterwards makes the next row wait for a fresh write.
        if (!pumpUntil([&] { return std::filesystem::exists(file); })) return "<nothing opened>";
        std::string text;
        pumpUntil([&] {
            text = test::ReadFile(file);
            return !text.empty();
        });
        std::filesystem::remove(file);
        return text;
    }
    void clickDownload() {
        auto* button = child<QPushButton>("downloadButton");
        ASSERT_TRUE(shown(button));
        QTest::mouseClick(button, Qt::LeftButton);
    }

    test::TempFolder bin;
    std::optional<test::ScopedEnv> path;
};

TEST_F(OpenerTest, DownloadOpensTheLinuxLinkElseTheReleaseUrl) {
    struct Row {
        std::map<std::string, std::string> downloads;
        std::string opened;
    };
    // The linux link is opened when present; without a linux entry, or with an empty one, the
    // release URL is opened instead.
    const std::vector<Row> rows = {
        {{{"linux", "https://example.test/tavro.deb"}, {"windows", "https://example.test/w"}},
         "https://example.test/tavro.deb"},
        {{{"windows", "https://example.test/w"}}, "https://example.test/all"},
        {{{"linux", ""}}, "https://example.test/all"},
    };
    installRecorder();
    open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.opened);
        PkServiceTestAccess::update(*svc).store(release("https://example.test/all", row.downloads));
        refresh();
        clickDownload();
        EXPECT_EQ(waitForOpened(), row.opened);
    }
}

TEST_F(OpenerTest, ReleaseFromTheFeedOpensItsLink) {
    installRecorder();
    rig::HttpsStub feed(
        rig::HttpsStubOptions{rig::TestPki::Get().Identity(rig::TestPki::Get().leaf)});
    feed.SetReply(rig::StubReply{200, R"({"version":"999.2.0","url":"https://example.test/all",)"
                                      R"("downloads":{"linux":"https://example.test/feed.deb"}})"});
    PkService::Options options;
    options.trust = rig::TestPki::Get().Trust();
    svc = testing::MakeService(libsPath(), nullptr, std::move(options));
    open();
    // The jthread asks CheckUpdates to stop and joins it when the test body ends.
    std::jthread check([this, url = feed.Url("/release.json")](std::stop_token stop) {
        svc->CheckUpdates(stop, url, std::chrono::hours(1));
    });
    // The banner is awaited with no refresh(), because the check runs on its own thread.
    ASSERT_TRUE(pumpUntil([&] { return shown(child("updateBanner")); }));
    EXPECT_EQ(child<QLabel>("updateText")->text(), "Шинэ хувилбар 999.2.0 гарсан байна.");
    clickDownload();
    EXPECT_EQ(waitForOpened(), "https://example.test/feed.deb");
}

TEST_F(OpenerTest, AnOpenerThatCannotStartIsLogged) {
    struct Row {
        const char* name;
        bool installNonExecutable;
    };
    const std::vector<Row> rows = {{"missing", false}, {"not executable", true}};
    testing::LogCapture log;
    open();
    PkServiceTestAccess::update(*svc).store(release("https://example.test/all"));
    refresh();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The "missing" row leaves the folder empty; the other row gives it a script with mode
        // 0644, which cannot be executed.
        test::TempFolder only;
        if (row.installNonExecutable) {
            test::WriteFile(only / "xdg-open", "#!/bin/sh\nexit 0\n");
            ::chmod((only / "xdg-open").c_str(), 0644);
        }
        // Only this folder: a real xdg-open further along PATH must not run.
        test::ScopedEnv onlyPath("PATH", only.path());
        // Log entries build up across rows, so the count is taken before the click and must grow
        // by exactly one warning that names xdg-open.
        const std::size_t before = log.With("open download link").size();
        clickDownload();
        const auto entries = log.With("open download link");
        ASSERT_EQ(entries.size(), before + 1);
        EXPECT_EQ(entries.back().value("level", ""), "warn");
        EXPECT_THAT(entries.back().value("error", ""), HasSubstr("xdg-open"));
        EXPECT_TRUE(shown(child("updateBanner"))) << "the banner stays";
    }
}

TEST_F(MainWindowTest, TwoShowRequestsGiveOneWindow) {
    open();
    const auto first = app->MainWindow();
    open();
    // The second open() must raise the same window, not build another; Active() counts exactly
    // one.
    EXPECT_EQ(app->MainWindow(), first);
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowTitle() == kMainTitle) ++windows;
    }
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(app->Active(), 1);
}

TEST_F(MainWindowTest, WindowPublishesItselfWhileItRunsAndSetsTheHooks) {
    open();
    const auto window = app->MainWindow();
    EXPECT_EQ(svc->window(), window);
    // Opening the window sets both device list hooks.
    EXPECT_TRUE(list->OnOpenCert);
    EXPECT_TRUE(list->OnPinAction);

    window->Close();
    ASSERT_TRUE(pumpUntil([&] { return app->Active() == 0; }));
    EXPECT_EQ(svc->window(), nullptr);

    // A window that someone else replaced in `win` leaves the newer one in place when it ends.
    open();
    auto other = std::make_shared<testing::RecordingWindow>();
    // After another window is published, closing the first must leave the newer one in place.
    svc->PublishWindow(other);
    app->MainWindow()->Close();
    ASSERT_TRUE(pumpUntil([&] { return app->Active() == 0; }));
    EXPECT_EQ(svc->window(), other);
}

// Writes the main window to $TAVRO_SCREENSHOT_DIR: main_window_empty.png with a service error
// and no devices, main_window.png with the error, a warning, a banner and two tokens, one box open.
TEST_F(MainWindowTest, Screenshot) {
    const char* dir = std::getenv("TAVRO_SCREENSHOT_DIR");
    // An unset or empty variable skips the test, so nothing is written by default.
    if (!dir || !*dir) GTEST_SKIP() << "TAVRO_SCREENSHOT_DIR is not set";
    open();
    svc->SetServiceError("listen tcp 0.0.0.0:5080: bind: address already in use");
    refresh();
    ASSERT_TRUE(
        windowTitled(kMainTitle)->grab().save(QString::fromUtf8(dir) + "/main_window_empty.png"));
    PkServiceTestAccess::serviceErr(*svc).store(nullptr);

    // Two tokens, one certificate ending soon and one ended; the error and the banner at once.
    const auto now = clock.Now();
    auto token = testing::MakeDevice(
        562, "S-1", "ep2003 Token",
        {testing::MakeCert("0A1B2C", "Бат", "Болд", now + std::chrono::days(20))});
    auto expired =
        testing::MakeDevice(1074, "S-2", "Newcompass",
                            {testing::MakeCert("7E57", "Дорж", "Сүх", now - std::chrono::days(3))});
    svc->SetServiceError(
        "Гарын үсгийн сервис асахгүй байна: 4000 порт өөр программд эзлэгдсэн байж магадгүй. "
        "Компьютераа дахин асаагаад оролдоно уу.");
    PkServiceTestAccess::expiryWarn(*svc).store(std::make_shared<const expiryWarning>(expiryWarning{
        3,
        "Гэрчилгээ (Дорж Сүх): " +
            cert::expiryText(std::chrono::floor<std::chrono::seconds>(now - std::chrono::days(3)),
                             std::chrono::floor<std::chrono::seconds>(now))}));
    PkServiceTestAccess::update(*svc).store(release("https://example.test/all"));
    // open() again raises the same window, and the grab below is taken after the device box has
    // been opened and redrawn.
    open();
    showDevices({token, expired});
    QTest::mouseClick(box("ep2003 Token")->findChild<QWidget*>("deviceHeader"), Qt::LeftButton);
    refresh();
    ASSERT_TRUE(windowTitled(kMainTitle)->grab().save(QString::fromUtf8(dir) + "/main_window.png"));
}

// Tiling desktops float a dialog (X11) and a window of one fixed size (Wayland): every
// secondary window is both, at the size it opens with; the main window is neither.
TEST_F(MainWindowTest, SecondaryWindowsAreDialogsOfOneFixedSizeAndTheMainWindowIsNot) {
    struct Row {
        QString title;
        QSize size;  // empty: a normal, resizable window
    };
    const std::vector<Row> rows = {
        {kMainTitle, {}},
        {QStringLiteral("Гэрчилгээ"), {520, 640}},
        {QStringLiteral("PIN солих"), {440, 480}},
        {QStringLiteral("Тухай"), {480, 420}},
        {QStringLiteral("Пин код"), {400, 330}},
    };
    open();
    auto cert = std::make_shared<CertRes>();
    cert->Name = "Bat Dorj";
    ui::openCertWindow(*app, cert);
    auto device = std::make_shared<Device>();
    device->Name = "T562-hints";
    ui::openPinActionWindow(*app, *svc, device, pin::PinActionChange);
    ui::openAboutWindow(*app, *svc);
    // The PIN window's opener waits for it: it returns once the test ends the windows.
    std::thread prompt([this] { (void)ui::promptPin(*app, PinContext{"Sign", "test", "T562"}); });

    for (const Row& row : rows) {
        SCOPED_TRACE(row.title.toStdString());
        ASSERT_TRUE(pumpUntil([&] { return windowTitled(row.title) != nullptr; }));
        QWidget* w = windowTitled(row.title);
        // An empty size marks the main window, which must be a plain Qt::Window whose minimum and
        // maximum sizes differ, so it can be resized.
        if (row.size.isEmpty()) {
            EXPECT_EQ(w->windowType(), Qt::Window);
            EXPECT_NE(w->minimumSize(), w->maximumSize());
        } else {
            EXPECT_EQ(w->windowType(), Qt::Dialog);
            EXPECT_EQ(w->minimumSize(), row.size);
            EXPECT_EQ(w->maximumSize(), row.size);
            EXPECT_EQ(w->size(), row.size);
        }
    }
    // Cancelling the root ends every window, and that lets the blocked promptPin return so the
    // thread can be joined.
    root.Cancel();
    EXPECT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
    prompt.join();
}

}  // namespace
}  // namespace tavro::uitest
