#pragma once
// What start-up reads about the running system.

#include <expected>
#include <string>

namespace tavro::platform {

struct PlatformInfo {
    std::string OSName;    // "linux": chooses the extension of the token modules
    std::string Kernel;    // "Linux"
    std::string Core;      // kernel release, "6.1.0-18-amd64"
    std::string Platform;  // machine, "x86_64"
    std::string OS;        // "GNU/Linux"
    std::string Hostname;
    int CPUs = 0;
};

// Fails when the system does not answer (start-up then ends with status 1).
std::expected<PlatformInfo, std::string> ReadPlatformInfo();

}  // namespace tavro::platform
