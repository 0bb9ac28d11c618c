#include "ui/device_list.hpp"

namespace tavro::ui {
std::shared_ptr<DeviceListView> NewDeviceList() {
    return std::make_shared<DeviceListView>();
}
}  // namespace tavro::ui
