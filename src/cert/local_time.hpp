#pragma once
// Local calendar fields of an instant in the zone that TZ names at the time of the call.

#include <chrono>
#include <ctime>
#include <optional>

namespace tavro::cert {

std::optional<std::tm> localTime(std::chrono::sys_seconds t);

}  // namespace tavro::cert
