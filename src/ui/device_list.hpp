#pragma once
// The main window's device list: the display state kept for the whole process (click states and
// open boxes by device key, the list position) and the two hooks that open the certificate and
// the PIN change windows. The devices themselves are the service's DeviceList.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "model/records.hpp"
#include "pin/pin_rules.hpp"

namespace tavro::ui {

class DeviceListView {
  public:
    std::function<void(std::shared_ptr<const CertRes>)> OnOpenCert;
    std::function<void(std::shared_ptr<const Device>, pin::pinAction)> OnPinAction;
};

// Made once at start and kept for the whole process.
std::shared_ptr<DeviceListView> NewDeviceList();

}  // namespace tavro::ui
