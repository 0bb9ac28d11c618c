#include "ui/application.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QWidget>
#include <exception>
#include <utility>

#include "log/log.hpp"
#include "ui/fonts.hpp"

namespace tavro::ui {

namespace {

// The top-level widget of a window. Its destructor is the window's end: the view's Destroy runs
// there, while the child widgets still exist, so a view can wipe what they hold.
class WindowWidget final : public QWidget {
  public:
    WindowWidget(Application& app, std::shared_ptr<Window> window, std::function<void(Window&)> end)
        : window_(std::move(window)), end_(std::move(end)) {
        (void)app;
        setAttribute(Qt::WA_DeleteOnClose);
    }
    ~WindowWidget() override {
        if (end_) end_(*window_);
    }
    // For a window that ended before it was shown: its end has run already.
    void disarm() { end_ = nullptr; }

  private:
    std::shared_ptr<Window> window_;
    std::function<void(Window&)> end_;
};

}  // namespace

void postToGui(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool onGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// ---- Window ------------------------------------------------------------------------------------

Window::Window(Application& app, std::string title, std::shared_ptr<View> view,
               WindowOptions options)
    : app_(app), title_(std::move(title)), view_(std::move(view)), options_(options) {}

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
    if (!widget_ || finished_) return;
    ++frames_;
    view_->Frame(*this);
}

void Window::Raise() const {
    postToGui([weak = std::weak_ptr<const Window>(shared_from_this())] {
        auto self = weak.lock();
        if (!self || !self->widget_) return;
        QWidget* w = self->widget_.data();
        if (w->isMinimized()) w->showNormal();
        w->raise();
        w->activateWindow();
    });
}

void Window::Close() const {
    postToGui([weak = std::weak_ptr<const Window>(shared_from_this())] {
        auto self = weak.lock();
        if (self && self->widget_) self->widget_->close();
    });
}

// ---- Application -------------------------------------------------------------------------------

std::unique_ptr<Application> Application::NewApplication(const ShutdownContext& parent) {
    ShutdownContext child = parent.Child();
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
    watcher_.reset();
}

void Application::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(anchor_.get(), std::move(fn), Qt::QueuedConnection);
}

std::shared_ptr<Window> Application::NewWindow(std::string title, std::shared_ptr<View> view,
                                               WindowOptions options) {
    auto window = std::make_shared<Window>(*this, std::move(title), std::move(view), options);
    {
        std::lock_guard lock(activeMu_);
        ++active_;
    }
    if (!QCoreApplication::instance()) {
        finish(*window, "no desktop toolkit");
        return window;
    }
    post([this, window] { open(window); });
    return window;
}

void Application::open(const std::shared_ptr<Window>& window) {
    if (!unavailable_.empty()) {
        finish(*window, unavailable_);
        return;
    }
    if (Context.Done()) {
        finish(*window, std::nullopt);
        return;
    }
    auto* widget = new WindowWidget(*this, window, [this](Window& w) {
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
    window->FrameNow();
    widget->show();
    log::Debug("window opened", {{"title", window->title_}});
}

void Application::finish(Window& window, std::optional<std::string> error) {
    if (window.finished_) return;
    window.finished_ = true;
    if (error) log::PrintStderr("Window error: " + *error);
    {
        std::lock_guard lock(mainMu);
        if (mainWin.get() == &window) mainWin.reset();
    }
    std::erase_if(open_, [&window](const std::weak_ptr<Window>& w) {
        auto p = w.lock();
        return !p || p.get() == &window;
    });
    int left = 0;
    {
        std::lock_guard lock(activeMu_);
        left = --active_;
    }
    activeCv_.notify_all();
    if (left == 0 && waitLoop_) waitLoop_->quit();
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
    std::lock_guard lock(mainMu);
    if (mainWin) {
        log::Debug("main window raised");
        mainWin->Raise();
        return;
    }
    auto window = std::make_shared<Window>(*this, std::move(title), factory(), WindowOptions{});
    {
        std::lock_guard activeLock(activeMu_);
        ++active_;
    }
    mainWin = window;
    post([this, window] { open(window); });
}

void Application::Wait() {
    if (onGuiThread()) {
        {
            std::lock_guard lock(activeMu_);
            if (active_ == 0) return;
        }
        QEventLoop loop;
        waitLoop_ = &loop;
        // A window may have ended between the check and here only on this thread, so the count
        // is still above zero when the loop starts.
        loop.exec();
        waitLoop_ = nullptr;
        return;
    }
    std::unique_lock lock(activeMu_);
    activeCv_.wait(lock, [this] { return active_ == 0; });
}

int Application::Active() const {
    std::lock_guard lock(activeMu_);
    return active_;
}

std::shared_ptr<Window> Application::MainWindow() const {
    std::lock_guard lock(mainMu);
    return mainWin;
}

void Application::SetUnavailable(std::string reason) {
    unavailable_ = std::move(reason);
}

}  // namespace tavro::ui
