#pragma once
// The PIN entry window: names the action, the calling system and the device, takes the PIN in a
// masked field, and hands it back through a Pin record once the window is gone.

#include <QString>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "service/desktop.hpp"
#include "ui/window.hpp"
#include "util/wait_group.hpp"

class QLabel;
class QPushButton;

namespace tavro::ui {

class SecretField;

inline constexpr const char* kPinWindowTitle = "Пин код";
inline constexpr WindowOptions kPinWindowSize{400, 330, true};
// PIN windows open at once, across all requests; a request beyond them gets no window.
inline constexpr int kMaxPinWindows = 16;

class PinWindow final : public View {
  public:
    // Counts itself on `wg` at once. The 1 is taken back when the window is destroyed, or, for a
    // window that never opened (no display, shutdown already under way), when the view itself
    // goes away, so a waiter is released however the window ends.
    PinWindow(std::shared_ptr<util::WaitGroup> wg, std::shared_ptr<tavro::Pin> pin,
              PinContext context);
    ~PinWindow() override;
    PinWindow(const PinWindow&) = delete;
    PinWindow& operator=(const PinWindow&) = delete;

    void Run(Window& window, QWidget& host) override;
    void Frame(Window& window) override;
    // Wipes the field, empties the message, then releases the waiter.
    std::optional<std::string> Destroy(Window& window) override;

  private:
    class NativeWatch;

    // Enter in the field and the first button.
    void submit();
    // The heading block: the action, system and device lines (the 12 dp gap after it is the
    // column's).
    QWidget* layoutContext(QWidget* parent) const;
    void storePin();
    void release() noexcept;

    // Filled by a submit; the waiter reads it only after the release.
    const std::shared_ptr<tavro::Pin> pin_;
    const std::shared_ptr<util::WaitGroup> wg_;
    const PinContext context_;

    // From Run until the window's widget is gone (GUI thread only).
    Window* window_ = nullptr;
    SecretField* pinEditor_ = nullptr;
    QPushButton* pinButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QLabel* validLabelState_ = nullptr;  // shows validLabel_, selectable
    std::unique_ptr<NativeWatch> nativeWatch_;
    QString validLabel_;  // the validation message; empty or "Пин кодоо оруулна уу"
    bool focused_ = false;
    std::atomic<bool> released_{false};
};

std::shared_ptr<PinWindow> NewPinWindow(std::shared_ptr<util::WaitGroup> wg,
                                        std::shared_ptr<tavro::Pin> pin, PinContext context);

}  // namespace tavro::ui
