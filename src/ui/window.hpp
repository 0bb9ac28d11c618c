#pragma once
// One desktop window and the content that runs inside it.
//
// Every widget lives on the GUI (main) thread. A Window handle may be used from any thread: its
// redraw, raise and close requests are posted to the GUI thread and hold the widget weakly, so a
// request for a window that is gone does nothing.

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "service/desktop.hpp"

namespace tavro::ui {

class Application;
class Window;

// The content of a window. Every call comes on the GUI thread.
class View {
  public:
    virtual ~View() = default;
    // Builds the content into the window's top-level widget; called once, before the first
    // frame. A failure (an exception) ends the window with its text as the window's error.
    virtual void Run(Window& window, QWidget& host) = 0;
    // One frame: brings the content up to date with the current state.
    virtual void Frame(Window& window) { (void)window; }
    // The window is being destroyed (its widgets still exist); returns the error it ended with.
    virtual std::optional<std::string> Destroy(Window& window) {
        (void)window;
        return std::nullopt;
    }
};

// Size of a window in dp (Qt logical pixels), and whether it is a dialog: a secondary window
// that tiling desktops float at its size instead of tiling it.
struct WindowOptions {
    int width = 800;
    int height = 600;
    bool dialog = false;
};

class Window final : public DesktopWindow, public std::enable_shared_from_this<Window> {
  public:
    Window(Application& app, std::string title, std::shared_ptr<View> view, WindowOptions options);

    Application& App() const { return app_; }
    const std::string& Title() const { return title_; }
    const WindowOptions& Options() const { return options_; }

    // Any thread. Requests made before the frame runs give one frame.
    void Invalidate() const override;
    // Any thread: brings the window to the front and gives it the keyboard focus (the desktop
    // may refuse).
    void Raise() const;
    // Any thread: closes the window; its view's Destroy runs and the window is counted out.
    void Close() const;

    // GUI thread: the window's top-level widget; null before it opens and after it is gone.
    QWidget* Widget() const { return widget_.data(); }
    // GUI thread: whether the window is open (shown, and not yet destroyed).
    bool IsOpen() const { return widget_ && !finished_; }
    // GUI thread: frames drawn so far.
    int Frames() const { return frames_; }
    // GUI thread: draws one frame at once.
    void FrameNow();

  private:
    friend class Application;

    Application& app_;
    const std::string title_;
    const std::shared_ptr<View> view_;
    const WindowOptions options_;
    QPointer<QWidget> widget_;  // GUI thread only
    mutable std::atomic<bool> framePending_{false};
    int frames_ = 0;         // GUI thread only
    bool finished_ = false;  // GUI thread only
};

}  // namespace tavro::ui
