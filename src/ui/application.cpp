/*
 * Runs every window's life on the GUI thread and counts what is still open. NewWindow and
 * ShowMainWindow count a window in under its title at once, then post open through anchor_. open
 * builds a WindowWidget, lets the view's Run fill it, draws one frame and shows it. Closing
 * deletes the widget, and its destructor calls the view's Destroy and then finish, which counts
 * the window out and clears it from open_ and the main slot. countOut wakes Wait: other threads
 * through activeCv_, the GUI thread by quitting waitLoop_. When Context ends, closeAll closes each
 * open window the same way.
 */
#include "ui/application.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <exception>
#include <utility>

#include "log/log.hpp"
#include "ui/fonts.hpp"
#include "ui/window_job.hpp"

namespace tavro::ui {

namespace {

// The top-level widget of a window. Its destructor is the window's end: the view's Destroy runs
// there, while the child widgets still exist, so a view can wipe what they hold.
class WindowWidget final : public QWidget {
  public:
    // Holding the shared_ptr keeps the Window alive for as long as its widget exists, so the end
    // callback always has a live Window to pass.
    WindowWidget(std::shared_ptr<Window> window, std::function<void(Window&)> end)
        : window_(std::move(window)), end_(std::move(end)) {
        // With this attribute close() deletes the widget, so every close, whether by the user,
        // Window::Close or closeAll, reaches the destructor and therefore the window's end.
        setAttribute(Qt::WA_DeleteOnClose);
    }
    ~WindowWidget() override {
        // After disarm end_ is empty, so deleting the widget skips the end that has already run.
        if (end_) end_(*window_);
    }
    // For a window that ended before it was shown: its end has run already.
    void disarm() { end_ = nullptr; }

  private:
    std::shared_ptr<Window> window_;
    std::function<void(Window&)> end_;
};

}  // namespace

// invokeMethod with a functor and a queued connection runs fn later in the event loop of the
// application object's thread, the GUI thread, whichever thread posts it.
void postToGui(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// False when no QCoreApplication exists, so callers then take the path for other threads.
bool onGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// ---- Window ------------------------------------------------------------------------------------

Window::Window(Application& app, std::string title, std::shared_ptr<View> view,
               WindowOptions options)
    : app_(app), title_(std::move(title)), view_(std::move(view)), options_(options) {}

// The exchange merges bursts: every Invalidate after the first one, up to the moment the posted
// call runs, returns here, so many requests give one frame. The flag is cleared before FrameNow,
// so an Invalidate made during Frame posts another frame. A Window that is already gone makes the
// posted call do nothing.
void Window::Invalidate() const {
    if (framePending_.exchange(true)) return;
    postToGui([weak = std::weak_ptr<const Window>(shared_from_this())] {
        auto self = std::const_pointer_cast<Window>(weak.lock());
        if (!self) return;
        self->framePending_ = false;
        self->FrameNow();
    });
}

void Window::FrameNow() {
    // A window that has no widget yet, or that has finished, is not drawn.
    if (!widget_ || finished_) return;
    ++frames_;
    view_->Frame(*this);
}

void Window::Raise() const {
    postToGui([weak = std::weak_ptr<const Window>(shared_from_this())] {
        auto self = weak.lock();
        if (!self || !self->widget_) return;
        QWidget* w = self->widget_.data();
        // A minimized window is restored first, because raising it alone would leave it minimized.
        if (w->isMinimized()) w->showNormal();
        w->raise();
        w->activateWindow();
    });
}

void Window::Close() const {
    postToGui([weak = std::weak_ptr<const Window>(shared_from_this())] {
        auto self = weak.lock();
        // Closing goes through WA_DeleteOnClose, so the widget is deleted and the window's end
        // runs on the GUI thread.
        if (self && self->widget_) self->widget_->close();
    });
}

// ---- JobCount ----------------------------------------------------------------------------------

JobCount::JobCount(Application& app, std::string name) : app_(app), name_(std::move(name)) {
    // A JobCount is counted from its construction to its destruction under its name, so Wait also
    // waits for the job.
    app_.countIn(name_);
}

JobCount::~JobCount() {
    app_.countOut(name_);
}

// ---- Application -------------------------------------------------------------------------------

std::unique_ptr<Application> Application::NewApplication(const ShutdownContext& parent) {
    ShutdownContext child = parent.Child();
    // Shutdown cancels only the child, so ending this Application leaves the parent context
    // running.
    return WithContext(child, [child] { child.Cancel(); });
}

std::unique_ptr<Application> Application::WithContext(ShutdownContext context,
                                                      std::function<void()> shutdown) {
    return std::unique_ptr<Application>(new Application(std::move(context), std::move(shutdown)));
}

Application::Application(ShutdownContext context, std::function<void()> shutdown)
    : Context(std::move(context)),
      Shutdown(std::move(shutdown)),
      anchor_(std::make_unique<QObject>()) {
    // The watcher of every window: when the context ends, each open window is asked to close.
    watcher_ = Context.OnDone([this] { post([this] { closeAll(); }); });
}

Application::~Application() {
    // Dropped in the body, so the registration goes before anchor_ and the other members, which
    // are destroyed only after the body has run.
    watcher_.reset();
}

void Application::post(std::function<void()> fn) {
    // Calls queued on anchor_ are dropped by Qt when anchor_ is deleted with this object, so no
    // posted lambda runs on a destroyed Application.
    QMetaObject::invokeMethod(anchor_.get(), std::move(fn), Qt::QueuedConnection);
}

std::shared_ptr<Window> Application::NewWindow(std::string title, std::shared_ptr<View> view,
                                               WindowOptions options) {
    auto window = std::make_shared<Window>(*this, std::move(title), std::move(view), options);
    // Counted before either return below, so the countOut in finish balances it on both paths.
    countIn(window->title_);
    if (!QCoreApplication::instance()) {
        // Without a toolkit the window ends here with an error and never gets a widget; the caller
        // still gets the Window object.
        finish(*window, "no desktop toolkit");
        return window;
    }
    post([this, window] { open(window); });
    return window;
}

void Application::open(const std::shared_ptr<Window>& window) {
    // An unavailable display is checked before an ended context, so SetUnavailable's reason is the
    // error that gets reported.
    if (!unavailable_.empty()) {
        finish(*window, unavailable_);
        return;
    }
    if (Context.Done()) {
        finish(*window, std::nullopt);
        return;
    }
    // The end callback turns the optional error returned by Destroy, or the message of an
    // exception it throws, into finish's error.
    auto* widget = new WindowWidget(window, [this](Window& w) {
        std::optional<std::string> error;
        try {
            error = w.view_->Destroy(w);
        } catch (const std::exception& e) {
            error = e.what();
        }
        finish(w, std::move(error));
    });
    window->widget_ = widget;
    widget->setWindowTitle(QString::fromStdString(window->title_));
    widget->resize(window->options_.width, window->options_.height);
    if (window->options_.dialog) {
        // Tiling desktops float a window that is a dialog (X11) or has one fixed size (Wayland,
        // where a dialog without a parent window is tiled like any other).
        widget->setWindowFlags((widget->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
        widget->setFixedSize(window->options_.width, window->options_.height);
    }
    // Listed before Run so that closeAll can reach the window; if Run fails, finish removes it
    // again.
    open_.push_back(window);
    try {
        window->view_->Run(*window, *widget);
    } catch (const std::exception& e) {
        // The view could not build its content: the window ends with that error.
        widget->disarm();
        delete widget;
        finish(*window, e.what());
        return;
    }
    // The first frame is drawn before show, so the window appears with its content already laid
    // out.
    window->FrameNow();
    widget->show();
    log::Debug("window opened", {{"title", window->title_}});
}

void Application::finish(Window& window, std::optional<std::string> error) {
    // A second call does nothing, so a window is counted out at most once whatever path ends it.
    if (window.finished_) return;
    window.finished_ = true;
    if (error) log::PrintStderr("Window error: " + *error);
    {
        std::lock_guard lock(mainMu);
        // Only the main window clears the slot, so the next ShowMainWindow opens a new one instead
        // of raising this one.
        if (mainWin.get() == &window) mainWin.reset();
    }
    // Also drops expired entries, which keeps open_ from growing with windows that are gone.
    std::erase_if(open_, [&window](const std::weak_ptr<Window>& w) {
        auto p = w.lock();
        return !p || p.get() == &window;
    });
    countOut(window.title_);
}

void Application::countIn(std::string name) {
    std::lock_guard lock(activeMu_);
    active_.push_back(std::move(name));
}

void Application::countOut(const std::string& name) {
    bool none = false;
    {
        std::lock_guard lock(activeMu_);
        if (auto it = std::find(active_.begin(), active_.end(), name); it != active_.end())
            active_.erase(it);
        none = active_.empty();
    }
    activeCv_.notify_all();
    if (!none) return;
    // A Wait on the GUI thread serves events: the news reaches it there.
    if (onGuiThread()) {
        // On the GUI thread the nested loop can be quit directly.
        if (waitLoop_) waitLoop_->quit();
    } else {
        post([this] {
            // Active is checked again on the GUI thread, because something may have been counted
            // in between the post and this call.
            if (waitLoop_ && Active() == 0) waitLoop_->quit();
        });
    }
}

void Application::closeAll() {
    // Copy first: closing a window removes it from the list.
    std::vector<std::shared_ptr<Window>> windows;
    for (const auto& w : open_) {
        if (auto p = w.lock()) windows.push_back(std::move(p));
    }
    for (const auto& w : windows) {
        if (w->widget_) w->widget_->close();
    }
}

void Application::ShowMainWindow(std::string title,
                                 const std::function<std::shared_ptr<View>()>& factory) {
    // The check, the factory call and the setting of mainWin all happen under mainMu, so two calls
    // made at once open a single main window.
    std::lock_guard lock(mainMu);
    if (mainWin) {
        log::Debug("main window raised");
        mainWin->Raise();
        return;
    }
    auto window = std::make_shared<Window>(*this, std::move(title), factory(), WindowOptions{});
    countIn(window->title_);
    mainWin = window;
    post([this, window] { open(window); });
}

void Application::Wait() {
    wait(std::nullopt);
}

std::vector<std::string> Application::Wait(std::chrono::steady_clock::time_point deadline) {
    return wait(deadline);
}

std::vector<std::string> Application::wait(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (onGuiThread()) {
        // Returning early here avoids running an event loop that nothing would ever quit.
        if (Active() == 0) return {};
        QEventLoop loop;
        QTimer timer;
        if (deadline) {
            // Rounded up so the wait is never shorter than asked: a deadline 1500.2 ms away gives
            // 1501 ms. A deadline already past gives a negative value, which the max below turns
            // into 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            timer.setSingleShot(true);
            // A coarse timer may fire a little early: the work gets its whole time.
            timer.setTimerType(Qt::PreciseTimer);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            timer.start(std::max<std::chrono::milliseconds>(left, std::chrono::milliseconds(0)));
        }
        // What ends between the check and here is seen by the loop: a window ends only on this
        // thread, and a job's end posts its news here.
        waitLoop_ = &loop;
        // Checked again once waitLoop_ is set, so an end that arrived in between is not missed;
        // the timer quits the loop at the deadline.
        if (Active() != 0) loop.exec();
        waitLoop_ = nullptr;
        std::lock_guard lock(activeMu_);
        return active_;
    }
    std::unique_lock lock(activeMu_);
    const auto none = [this] { return active_.empty(); };
    if (deadline) {
        // The predicate form copes with spurious wakeups and returns as soon as active_ is empty.
        activeCv_.wait_until(lock, *deadline, none);
    } else {
        activeCv_.wait(lock, none);
    }
    // The names still counted; empty when everything ended in time.
    return active_;
}

int Application::Active() const {
    std::lock_guard lock(activeMu_);
    return static_cast<int>(active_.size());
}

std::shared_ptr<Window> Application::MainWindow() const {
    std::lock_guard lock(mainMu);
    return mainWin;
}

void Application::SetUnavailable(std::string reason) {
    // Not guarded by any lock; it is read on the GUI thread by open.
    unavailable_ = std::move(reason);
}

}  // namespace tavro::ui
