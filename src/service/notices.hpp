#pragma once
// What the service tells the user after each device poll: a desktop notice for a device that has
// just been connected, and the expiry warning (main window, OnExpiry hook and one desktop notice
// per certificate, state and local day). PkService declares notifyNewDevices and checkExpiry.

#include <chrono>
#include <string>

#include "model/records.hpp"

namespace tavro {

// Devices seen during this long after the first pass are recorded without a notice.
inline constexpr std::chrono::seconds kNewDeviceQuietPeriod{30};
// A device missing from this many polls in a row is forgotten (and notified again on return).
inline constexpr int kForgetAfterMissedPolls = 2;

inline constexpr std::string_view kNewDeviceTitle = "Токен холбогдлоо";
inline constexpr std::string_view kExpiryTitle = "Гэрчилгээний хугацаа";

// The type name, then the first certificate's holder and the expiry text of the device's
// soonest end (or the device's Name when it has no certificates); empty parts are left out,
// the rest joined with " — ".
std::string deviceSummary(const Device& device, std::chrono::system_clock::time_point now);

}  // namespace tavro
