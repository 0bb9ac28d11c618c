#pragma once
// The PIN change and unblock window: three masked fields, the input rules before any device
// work, one worker thread per accepted submit, and the outcome.
//
// Threads: everything but the device operation runs on the GUI thread. The operation runs on a
// worker that the view owns; the worker writes its result into state shared with the view and
// asks the window for a redraw. A window closed while its operation runs disappears at once but
// stays counted as open until the operation has ended, so Application::Wait (and with it the
// agent's shutdown) outlasts the worker and the service it calls.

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

// The device operation of an accepted submit; runs on the window's worker thread. The error is
// the text to show.
using PinActionRunner = std::function<std::expected<void, std::string>(
    const Device& device, pin::pinAction action, std::string_view secret, std::string_view newPin)>;

// The content of the window for `device` (as the device list had it when the window opened) and
// `action`. The operation is service.runPinAction unless `run` is given. The service must outlive
// the window.
std::shared_ptr<View> newPinActionWindow(PkService& service, std::shared_ptr<const Device> device,
                                         pin::pinAction action, PinActionRunner run = {});

}  // namespace tavro::ui
