#pragma once
// Every call into a device driver (a PKCS#11 module, the PC/SC library, the loader running a
// module's code) in flight in this process, whatever thread makes it. A thread inside a driver
// may sleep in the kernel for as long as the driver likes (a USB ioctl), and then nothing can end
// it; an exec waits for every other thread to end, so a restart in place asks here first. The
// drivers' entry points are reached only through DriverEntry, which counts each call.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/call_gate.hpp"

namespace tavro::util {

// Entries are the driver functions' names, which live as long as the program.
using DriverGate = CallGate<const char*>;

// The process's one gate: the drivers are the process's.
DriverGate& DriverCalls();

// Holds new driver calls back and waits at most `bound` for those in flight; the names of those
// still in flight then. Driver calls stay held until OpenDriverCalls.
std::vector<std::string> CloseDriverCalls(std::chrono::milliseconds bound);
void OpenDriverCalls();

// One entry point of a loaded driver, named; each call through it is a driver call in flight.
template <class Fn>
class DriverEntry;

template <class R, class... Args>
class DriverEntry<R (*)(Args...)> {
  public:
    using Function = R (*)(Args...);

    DriverEntry() = default;
    DriverEntry(const char* name, Function function) : name_(name), function_(function) {}

    R operator()(Args... args) const {
        const DriverGate::Call call(DriverCalls(), name_);
        return function_(args...);
    }
    explicit operator bool() const { return function_ != nullptr; }

  private:
    const char* name_ = "";
    Function function_ = nullptr;
};

// Runs `work` (loader work that runs a driver's code: dlopen, dlclose) as one driver call.
template <class Work>
decltype(auto) InDriver(const char* name, Work&& work) {
    const DriverGate::Call call(DriverCalls(), name);
    return std::forward<Work>(work)();
}

}  // namespace tavro::util
