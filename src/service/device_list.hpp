#pragma once
// The list of connected devices: written by the device poll, read by the local API (type 10),
// the main window and the PIN change window. A list once handed to Update is never changed, so
// readers keep using it after the mutex is released.

#include <memory>
#include <mutex>
#include <vector>

#include "model/records.hpp"
#include "model/response.hpp"

namespace tavro {

class DeviceList {
  public:
    // Replaces the current list.
    void Update(SharedDevices devices);
    void Update(std::vector<std::shared_ptr<const Device>> devices);

    // The current list itself (not a copy); null until the first Update.
    SharedDevices Devices() const;

  private:
    mutable std::mutex mu_;
    SharedDevices devices_;
};

}  // namespace tavro
