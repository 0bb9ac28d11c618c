/*
 * Holds the process's single driver-call gate and wraps its close and open, turning the names
 * still in flight into strings.
 */
#include "util/driver_calls.hpp"

namespace tavro::util {

DriverGate& DriverCalls() {
    static DriverGate gate;
    return gate;
}

std::vector<std::string> CloseDriverCalls(std::chrono::milliseconds bound) {
    const auto inFlight = DriverCalls().Close(bound);
    return {inFlight.begin(), inFlight.end()};
}

void OpenDriverCalls() {
    DriverCalls().Open();
}

}  // namespace tavro::util
