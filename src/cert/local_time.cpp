#include "cert/local_time.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tavro::cert {

std::optional<std::tm> localTime(std::chrono::sys_seconds t) {
    const std::int64_t count = t.time_since_epoch().count();
    const auto tt = static_cast<std::time_t>(count);
    if (static_cast<std::int64_t>(tt) != count) return std::nullopt;

    // localtime_r reads TZ only once per process, so the zone is loaded again when TZ has changed
    // since the last call. tzset rebuilds the C library's zone state (always, when TZ is unset),
    // so it runs only then and under our own lock.
    static std::mutex mu;
    static bool loaded = false;
    static bool lastSet = false;
    static std::string lastTz;
    std::lock_guard lock(mu);
    const char* tz = std::getenv("TZ");
    const bool set = tz != nullptr;
    if (!loaded || set != lastSet || (set && lastTz != tz)) {
        tzset();
        loaded = true;
        lastSet = set;
        lastTz = set ? tz : "";
    }
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
    return tm;
}

}  // namespace tavro::cert
