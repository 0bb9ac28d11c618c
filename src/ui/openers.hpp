#pragma once
// The ways the service and the main window open the secondary windows. Each call opens a new
// window through Application::NewWindow; any thread.

#include <memory>
#include <stop_token>
#include <string>

#include "model/records.hpp"
#include "pin/pin_rules.hpp"
#include "service/desktop.hpp"

namespace tavro {
class PkService;
}

namespace tavro::ui {

class Application;

// Opens a PIN window titled "Пин код" (400 x 330 dp) naming the context and blocks until it has
// closed. Returns the typed PIN, or the empty text when it closed without one. When `cancel`
// fires, the window closes as its "Хаах" would and no PIN is returned. With kMaxPinWindows
// already open, no window opens and no PIN is returned at once. Not on the GUI thread.
std::string promptPin(Application& app, const PinContext& context, std::stop_token cancel = {});

// The certificate window of one certificate, "Гэрчилгээ", 520 x 640 dp.
void openCertWindow(Application& app, std::shared_ptr<const CertRes> cert);

// The PIN change (action 0) or unblock (action 1) window of a device, titled by the action,
// 440 x 480 dp.
void openPinActionWindow(Application& app, PkService& service, std::shared_ptr<const Device> device,
                         pin::pinAction action);

// The about window, "Тухай", 480 x 420 dp.
void openAboutWindow(Application& app, PkService& service);

}  // namespace tavro::ui
