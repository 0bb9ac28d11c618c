// The window manager: one main window at a time, every window counted and closed with the
// shutdown context, coalesced redraws from other threads, window errors on standard error, and
// the system font.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/activation.hpp"
#include "ui/fonts.hpp"
#include "ui/window_job.hpp"
#include "ui_fixture.hpp"

namespace tavro::uitest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// A view with one label that counts its frames and can fail on opening.
class ProbeView final : public ui::View {
  public:
    // Exposes two counters the tests read directly: frames is bumped on each Frame call and
    // destroyed on each Destroy call. A view built with fail set throws from Run before adding any
    // widget.
    explicit ProbeView(bool fail = false) : fail_(fail) {}
    void Run(ui::Window&, QWidget& host) override {
        if (fail_) throw std::runtime_error("the view could not start");
        auto* layout = new QVBoxLayout(&host);
        layout->addWidget(new QLabel(QStringLiteral("probe")));
    }
    void Frame(ui::Window&) override { ++frames; }
    // Returning nullopt reports that closing raised no error.
    std::optional<std::string> Destroy(ui::Window&) override {
        ++destroyed;
        return std::nullopt;
    }
    int frames = 0;
    int destroyed = 0;

  private:
    bool fail_;
};

class ApplicationTest : public UiTest {
  protected:
    // ShowMainWindow with a factory that counts the views it makes.
    void showMain() {
        // made counts how often the app actually calls the factory, not how often showMain is
        // called. failNext is read when the factory runs, not when showMain is called.
        app->ShowMainWindow("Тоон гарын үсэг", [this] {
            ++made;
            return std::make_shared<ProbeView>(failNext);
        });
    }
    int visibleWindows() const {
        int n = 0;
        // Counts every visible top-level widget in the QApplication, so a stray extra window would
        // show up here even if Active() missed it.
        for (QWidget* w : QApplication::topLevelWidgets()) n += w->isVisible() ? 1 : 0;
        return n;
    }
    std::atomic<int> made{0};
    bool failNext = false;
};

TEST_F(ApplicationTest, TwoShowMainWindowCallsGiveOneWindow) {
    showMain();
    showMain();
    ASSERT_TRUE(pumpUntil([] { return windowTitled("Тоон гарын үсэг") != nullptr; }));
    // Flushing posted events lets the second showMain finish, so a duplicate window cannot turn up
    // after the checks.
    pumpPosted();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(app->Active(), 1);
    EXPECT_EQ(visibleWindows(), 1);
    EXPECT_NE(app->MainWindow(), nullptr);
}

TEST_F(ApplicationTest, AClosedMainWindowIsOpenedAnewThroughTheActivationSocket) {
    // The folder name includes the process id so parallel runs do not share it. Permissions are
    // set to 0700 and XDG_RUNTIME_DIR points there before the listener starts.
    const fs::path runtime =
        fs::temp_directory_path() / ("tavro-ui-act-" + std::to_string(::getpid()));
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
    auto listener = platform::ListenActivate("tavro-ui-test", [this] { showMain(); });
    ASSERT_TRUE(listener.has_value()) << listener.error();

    ASSERT_TRUE(platform::SignalActivate("tavro-ui-test").has_value());
    ASSERT_TRUE(pumpUntil([] { return windowTitled("Тоон гарын үсэг") != nullptr; }));
    EXPECT_EQ(made, 1);

    windowTitled("Тоон гарын үсэг")->close();
    // Waiting for MainWindow to be null ensures the next signal must build a new view, which makes
    // made reach 2.
    ASSERT_TRUE(pumpUntil([this] { return app->Active() == 0 && app->MainWindow() == nullptr; }));

    ASSERT_TRUE(platform::SignalActivate("tavro-ui-test").has_value());
    ASSERT_TRUE(pumpUntil([] { return windowTitled("Тоон гарын үсэг") != nullptr; }));
    EXPECT_EQ(made, 2);
    EXPECT_EQ(app->Active(), 1);
    listener->Stop();
    fs::remove_all(runtime);
}

TEST_F(ApplicationTest, ShutdownClosesEveryWindowAndWaitReturns) {
    auto first = std::make_shared<ProbeView>();
    auto second = std::make_shared<ProbeView>();
    showMain();
    app->NewWindow("Гэрчилгээ", first, {520, 640});
    app->NewWindow("Тухай", second, {480, 420});
    ASSERT_TRUE(pumpUntil([this] { return visibleWindows() == 3; }));
    EXPECT_EQ(app->Active(), 3);

    // From another thread, as SIGINT's watcher does.
    std::thread([this] { app->Shutdown(); }).join();
    app->Wait();
    EXPECT_EQ(app->Active(), 0);
    EXPECT_EQ(first->destroyed, 1);
    EXPECT_EQ(second->destroyed, 1);
    EXPECT_EQ(app->MainWindow(), nullptr);
}

TEST_F(ApplicationTest, AWindowOpenedAfterShutdownClosesAtOnce) {
    app->Shutdown();
    auto view = std::make_shared<ProbeView>();
    app->NewWindow("Тухай", view, {480, 420});
    // The app is shut down before NewWindow, so the window never shows and Wait returns with
    // nothing active.
    app->Wait();
    EXPECT_EQ(app->Active(), 0);
    EXPECT_EQ(windowTitled("Тухай"), nullptr);
}

TEST_F(ApplicationTest, AFailingWindowIsReportedAndTheNextShowOpensANewOne) {
    failNext = true;
    testing::internal::CaptureStderr();
    showMain();
    ASSERT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
    const std::string err = testing::internal::GetCapturedStderr();
    // The line is a date and time as YYYY/MM/DD HH:MM:SS, a space, then "Window error: " and the
    // exception text.
    EXPECT_THAT(err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                  "Window error: the view could not start\n"));
    EXPECT_EQ(app->MainWindow(), nullptr);

    failNext = false;
    showMain();
    ASSERT_TRUE(pumpUntil([] { return windowTitled("Тоон гарын үсэг") != nullptr; }));
    // The failed attempt also called the factory, so the second successful show brings made to 2.
    EXPECT_EQ(made, 2);
}

TEST_F(ApplicationTest, WithoutADisplayEveryWindowEndsAtOnceWithAnError) {
    app->SetUnavailable("no display");
    testing::internal::CaptureStderr();
    showMain();
    // With the app unavailable, both the main window and a plain NewWindow end at once and Wait
    // returns.
    app->NewWindow("Пин код", std::make_shared<ProbeView>(), {400, 330});
    app->Wait();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Window error: no display\n"));
    EXPECT_EQ(app->MainWindow(), nullptr);
    EXPECT_EQ(visibleWindows(), 0);
}

TEST_F(ApplicationTest, RedrawRequestsFromAnotherThreadGiveOneFrame) {
    auto view = std::make_shared<ProbeView>();
    auto window = app->NewWindow("Тухай", view, {480, 420});
    // The first frame comes when the window opens, so frames starts at 1.
    ASSERT_TRUE(pumpUntil([&] { return window->Widget() != nullptr && view->frames == 1; }));

    std::thread([&] {
        // Five Invalidate calls made before the GUI thread runs are merged into a single frame,
        // taking the count from 1 to 2. A later single call adds one more, giving 3.
        for (int i = 0; i < 5; ++i) window->Invalidate();
    }).join();
    pumpPosted();
    EXPECT_EQ(view->frames, 2);

    window->Invalidate();
    pumpPosted();
    EXPECT_EQ(view->frames, 3);
}

TEST_F(ApplicationTest, RequestsForAWindowThatIsGoneDoNothing) {
    auto view = std::make_shared<ProbeView>();
    auto window = app->NewWindow("Тухай", view, {480, 420});
    ASSERT_TRUE(pumpUntil([&] { return window->Widget() != nullptr; }));
    window->Close();
    ASSERT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
    const int frames = view->frames;
    // Invalidate, Raise and Close on a closed window must not draw a frame or destroy the view a
    // second time.
    std::thread([&] {
        window->Invalidate();
        window->Raise();
        window->Close();
    }).join();
    pumpPosted();
    EXPECT_EQ(view->frames, frames);
    EXPECT_EQ(view->destroyed, 1);
}

// A gate that window jobs wait at until the test opens it.
class Gate {
  public:
    // Opens on destruction so a job still blocked in wait is released when the test leaves its
    // scope.
    ~Gate() { open(); }
    void wait() {
        std::unique_lock lock(mu_);
        // The predicate covers an open() that happened before wait() was called, and spurious
        // wakeups.
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        opened_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable opened_;
    bool open_ = false;
};

TEST_F(ApplicationTest, AWindowJobDeliversOnTheGuiThreadToAnOpenWindowOnly) {
    struct Row {
        const char* name;
        bool closeFirst;  // the window closes while the job runs
    };
    for (const Row& row : {Row{"window open", false}, Row{"window closed meanwhile", true}}) {
        SCOPED_TRACE(row.name);
        auto window = app->NewWindow("Гэрчилгээ", std::make_shared<ProbeView>(), {520, 640});
        ASSERT_TRUE(pumpUntil([&] { return window->IsOpen(); }));
        Gate gate;
        std::atomic<bool> workOffGui{false};
        std::optional<int> delivered;
        bool deliveredOnGui = false;
        ui::StartWindowJob(
            *window, "export",
            [&] {
                // The work runs off the GUI thread and blocks at the gate, so the test decides
                // when it finishes.
                workOffGui = !ui::onGuiThread();
                gate.wait();
                return 42;
            },
            [&](ui::Window&, int result) {
                delivered = result;
                deliveredOnGui = ui::onGuiThread();
            });
        // The running job counts as active next to its window, giving 2.
        EXPECT_EQ(app->Active(), 2);
        std::weak_ptr<ui::Window> weak = window;
        if (row.closeFirst) {
            window->Close();
            window.reset();
            ASSERT_TRUE(pumpUntil([&] { return weak.expired(); }));
            // After the window is gone, the unfinished job alone keeps Active at 1.
            EXPECT_EQ(app->Active(), 1) << "the job is counted until it ends";
        }
        gate.open();
        ASSERT_TRUE(pumpUntil([&] { return app->Active() == (row.closeFirst ? 0 : 1); }));
        pumpPosted();
        EXPECT_TRUE(workOffGui);
        if (row.closeFirst) {
            // A job whose window closed while it ran delivers nothing.
            EXPECT_FALSE(delivered.has_value());
        } else {
            EXPECT_EQ(delivered, 42);
            EXPECT_TRUE(deliveredOnGui);
            window->Close();
            ASSERT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
        }
    }
}

TEST_F(ApplicationTest, WaitWithADeadlineNamesWhatIsStillOpenAndReturnsOnTime) {
    // Opened and ended at once: nothing is left, and Wait does not wait for its deadline.
    app->NewWindow("Тухай", std::make_shared<ProbeView>(), {480, 420})->Close();
    auto start = std::chrono::steady_clock::now();
    // Nothing is left open, so Wait returns an empty list long before its 10-second deadline.
    EXPECT_THAT(app->Wait(start + 10s), ::testing::IsEmpty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A job whose work never ends before the deadline keeps its name and its window's title.
    auto window = app->NewWindow("PIN солих", std::make_shared<ProbeView>(), {440, 480});
    ASSERT_TRUE(pumpUntil([&] { return window->IsOpen(); }));
    Gate gate;
    ui::StartWindowJob(
        *window, "PIN change",
        [&] {
            gate.wait();
            return 0;
        },
        [](ui::Window&, int) {});
    // The window closes and the app shuts down while the job is still blocked, so only the job
    // remains.
    window->Close();
    app->Shutdown();
    start = std::chrono::steady_clock::now();
    // Wait gives up at the 300 ms deadline and names the unfinished job. The bounds require it to
    // wait at least 300 ms and return within 3 seconds.
    EXPECT_THAT(app->Wait(start + 300ms), ::testing::ElementsAre("PIN change"));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);

    // Off the GUI thread the same.
    std::vector<std::string> left;
    // Called from another thread, Wait gives the same answer at its own deadline.
    std::thread([&] { left = app->Wait(std::chrono::steady_clock::now() + 100ms); }).join();
    EXPECT_THAT(left, ::testing::ElementsAre("PIN change"));

    gate.open();
    // Once the gate opens the job ends, so Wait without a deadline returns and nothing is active.
    app->Wait();
    EXPECT_EQ(app->Active(), 0);
}

TEST(SystemFont, TheFirstReadableFontIsTakenAndDamagedFilesArePassedOver) {
    const fs::path dir = fs::temp_directory_path() / ("tavro-fonts-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string damaged = (dir / "damaged.ttf").string();
    // The damaged file has a .ttf name but no font data, and missing.ttf is never created, so both
    // must be passed over.
    std::ofstream(damaged) << "not a font at all";
    const std::string missing = (dir / "missing.ttf").string();
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

    const std::string_view none[] = {missing, damaged};
    // An empty result means none of the paths could be loaded.
    EXPECT_TRUE(ui::addSystemFont(none).isEmpty());

    const std::string_view withDejaVu[] = {missing, damaged, dejavu};
    // The first path that loads decides the family. This depends on DejaVuSans.ttf being installed
    // at that path.
    EXPECT_EQ(ui::addSystemFont(withDejaVu), QStringLiteral("DejaVu Sans"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tavro::uitest
