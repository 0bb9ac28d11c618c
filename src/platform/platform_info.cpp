/*
 * Fills PlatformInfo from uname and the online processor count, with fixed names for the operating
 * system.
 */
#include "platform/platform_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs_util.hpp"

namespace tavro::platform {

std::expected<PlatformInfo, std::string> ReadPlatformInfo() {
    utsname u{};
    if (::uname(&u) != 0)
        return std::unexpected(fmt::format("uname: {}", detail::ErrnoText(errno)));
    PlatformInfo info;
    info.OSName = "linux";
    info.Kernel = u.sysname;
    info.Core = u.release;
    info.Platform = u.machine;
    info.OS = "GNU/Linux";
    info.Hostname = u.nodename;
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell, so at least one CPU is reported.
    info.CPUs = cpus > 0 ? static_cast<int>(cpus) : 1;
    return info;
}

}  // namespace tavro::platform
