#pragma once
// The PIN change and unblock window: three masked fields, the input rules before any device
// work, one window job per accepted submit, and the outcome.
//
// Threads: everything but the device operation runs on the GUI thread. The operation runs as a
// window job ("PIN change", "PIN unblock"), whose result comes back to the window while it is
// open. A window closed while its operation runs disappears at once; the job stays counted until
// the operation has ended, so Application::Wait outlasts it, or names it at its deadline.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "model/records.hpp"
#include "pin/pin_rules.hpp"
#include "ui/window.hpp"

namespace tavro {
class PkService;
}

namespace tavro::ui {

// The device operation of an accepted submit; runs off the GUI thread. The error is
// the text to show.
using PinActionRunner = std::function<std::expected<void, std::string>(
    const Device& device, pin::pinAction action, std::string_view secret, std::string_view newPin)>;

// The content of the window for `device` (as the device list had it when the window opened) and
// `action`. The operation is service.runPinAction unless `run` is given. The service must outlive
// the window.
std::shared_ptr<View> newPinActionWindow(PkService& service, std::shared_ptr<const Device> device,
                                         pin::pinAction action, PinActionRunner run = {});

}  // namespace tavro::ui
