#pragma once
// The device poll: every 5 s the token drivers are listed in a fixed order, each slot's device
// gets its certificates through a per-device cache, the ID cards follow, and the new list
// replaces the service's device list. PkService declares the poll's members; this header adds
// the guard of periodic passes and the cancellable sleep of the periodic threads.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "service/pk_service.hpp"

namespace tavro {

// Pause between two polls, counted from the end of a poll.
inline constexpr std::chrono::seconds kDevicePollPause{5};
// A failed certificate read is tried again at the first poll this long after it.
inline constexpr std::chrono::seconds kCertReadRetry{60};

// Runs one pass of a periodic task. An exception that escapes it is logged at error level as
// "<name> panic" with the fields `error` (its what(), or "unknown exception") and `stack` (the
// stack where it was caught), and the call returns normally so that the loop goes on.
void runRecovered(std::string_view name, const std::function<void()>& pass);

// Sleeps for `d` or until a stop is requested; false when stopped.
bool sleepFor(const std::stop_token& stop, std::chrono::nanoseconds d);

}  // namespace tavro
