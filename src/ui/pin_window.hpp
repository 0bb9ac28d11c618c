#pragma once
// The PIN entry window: names the action, the calling system and the device, takes the PIN in a
// masked field, and hands it back through a Pin record once the window is gone.

#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/desktop.hpp"
#include "ui/window.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tavro::ui {

class Application;

// A counter that a waiter blocks on until it is back at zero; any thread.
class WaitGroup {
  public:
    void Add(int n);
    void Done();
    void Wait();

  private:
    std::mutex mu_;
    std::condition_variable zero_;
    int count_ = 0;
};

inline constexpr const char* kPinWindowTitle = "Пин код";
inline constexpr WindowOptions kPinWindowSize{400, 330, true};

class PinWindow final : public View {
  public:
    // Counts itself on `wg` at once. The 1 is taken back when the window is destroyed, or, for a
    // window that never opened (no display, shutdown already under way), when the view itself
    // goes away, so a waiter is released however the window ends.
    PinWindow(std::shared_ptr<WaitGroup> wg, std::shared_ptr<tavro::Pin> pin, PinContext context);
    ~PinWindow() override;
    PinWindow(const PinWindow&) = delete;
    PinWindow& operator=(const PinWindow&) = delete;

    void Run(Window& window, QWidget& host) override;
    void Frame(Window& window) override;
    // Wipes the field, empties the message, then releases the waiter.
    std::optional<std::string> Destroy(Window& window) override;

    Application* App = nullptr;  // set by Run
    // Filled by a submit; the waiter reads it only after the release.
    const std::shared_ptr<tavro::Pin> Pin;
    const std::shared_ptr<WaitGroup> Wg;
    // The widgets exist from Run until the window's widget is gone (GUI thread only).
    QPushButton* pinButton = nullptr;
    QPushButton* closeButton = nullptr;
    QLineEdit* pinEditor = nullptr;
    QString validLabel;  // the validation message; empty or "Пин кодоо оруулна уу"
    QLabel* validLabelState = nullptr;  // shows validLabel, selectable
    const PinContext context;
    bool focused = false;

  private:
    // Enter in the field and the first button.
    void submit();
    // The heading block: action, system and device lines, then a 12 dp gap.
    QWidget* layoutContext(QWidget* parent) const;
    void storePin();
    void wipeEditor();
    void noteEdit(const QString& text);
    void release() noexcept;

    Window* window_ = nullptr;  // the window whose widgets call us; outlives them
    std::atomic<bool> released_{false};
    // Upper bound of the entries the field's undo history can hold (see wipeEditor).
    qsizetype historyBound_ = 0;
    qsizetype lastLength_ = 0;
};

std::shared_ptr<PinWindow> NewPinWindow(std::shared_ptr<WaitGroup> wg,
                                        std::shared_ptr<tavro::Pin> pin, PinContext context);

}  // namespace tavro::ui
