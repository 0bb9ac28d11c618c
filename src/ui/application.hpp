#pragma once
// The window manager: one per process. It owns the shutdown context the windows watch, counts the
// open windows and their jobs (ui/window_job.hpp), and keeps at most one main window. Every window
// opens through NewWindow, the main window only through ShowMainWindow.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/shutdown.hpp"
#include "ui/window.hpp"

class QEventLoop;
class QObject;

namespace tavro::ui {

class Application {
  public:
    // Context is a new cancellable child of the parent and Shutdown its cancel function; no
    // window is open. Needs a QApplication; make it on the GUI thread.
    static std::unique_ptr<Application> NewApplication(const ShutdownContext& parent);
    // Over a context the caller made, with its cancel function as Shutdown.
    static std::unique_ptr<Application> WithContext(ShutdownContext context,
                                                    std::function<void()> shutdown);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    ShutdownContext Context;
    std::function<void()> Shutdown;
    // Whether a tray host is present; unset counts as none.
    std::function<bool()> HasTray;

    // Any thread. Counts the window in at once and opens it on the GUI thread; returns without
    // waiting for it to appear. A window opened after Context has ended closes again at once.
    std::shared_ptr<Window> NewWindow(std::string title, std::shared_ptr<View> view,
                                      WindowOptions options = {});
    // Any thread. Raises the open main window, or opens a new one from the factory.
    void ShowMainWindow(std::string title, const std::function<std::shared_ptr<View>()>& factory);
    // Blocks until no window is open and no window job runs. On the GUI thread it serves events
    // meanwhile.
    void Wait();
    // The same, giving up at the deadline; returns the titles of the windows and the names of
    // the window jobs still counted then (empty when every one has ended).
    std::vector<std::string> Wait(std::chrono::steady_clock::time_point deadline);

    // Whether a tray host is present (HasTray, when set).
    bool hasTray() const { return HasTray && HasTray(); }
    // The number of open windows and running window jobs.
    int Active() const;
    // The open main window, or null.
    std::shared_ptr<Window> MainWindow() const;

    // From now on every window ends at once with this error instead of opening (no display).
    void SetUnavailable(std::string reason);

  private:
    Application(ShutdownContext context, std::function<void()> shutdown);
    friend class Window;
    friend class JobCount;

    // Any thread: one more open window or window job, under that name.
    void countIn(std::string name);
    // Any thread: that one has ended.
    void countOut(const std::string& name);
    std::vector<std::string> wait(std::optional<std::chrono::steady_clock::time_point> deadline);

    void open(const std::shared_ptr<Window>& window);
    // The end of a window, once: its view's Destroy, the error line, the main-window slot, the
    // count.
    void finish(Window& window, std::optional<std::string> error);
    void closeAll();
    // Posts fn to the GUI thread; dropped once the Application is gone.
    void post(std::function<void()> fn);

    mutable std::mutex mainMu;  // guards mainWin and nothing else
    std::shared_ptr<Window> mainWin;

    mutable std::mutex activeMu_;
    std::condition_variable activeCv_;
    std::vector<std::string> active_;  // the names of what is counted as open
    QEventLoop* waitLoop_ = nullptr;   // GUI thread only

    std::vector<std::weak_ptr<Window>> open_;  // GUI thread only
    std::string unavailable_;                  // set before windows open
    std::unique_ptr<QObject> anchor_;          // receives this object's posted calls
    ShutdownContext::Registration watcher_;
};

// Posts fn to the GUI thread; dropped when there is no QApplication.
void postToGui(std::function<void()> fn);
// Whether the caller is on the GUI thread.
bool onGuiThread();

}  // namespace tavro::ui
