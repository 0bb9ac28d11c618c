#pragma once
// The main window: header, service error, expiry warning, update banner, the device card and
// the footer, redrawn from the service's published state.

#include <memory>

#include "ui/window.hpp"

namespace tavro {
class PkService;
}

namespace tavro::ui {

class Application;
class DeviceListView;

// A new main window view for the service. Its footer follows the application's HasTray, asked
// here and at every refresh.
std::shared_ptr<View> NewMainWindow(PkService& service, Application& app, DeviceListView& list);

}  // namespace tavro::ui
