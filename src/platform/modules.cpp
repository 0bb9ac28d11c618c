// Kept apart from extract.cpp so that only binaries that extract the vendor modules carry them.
#include "platform/embedded.hpp"
#include "platform/extract.hpp"

namespace tavro::platform {

std::expected<std::string, std::string> Dir(std::string_view name) {
    return Dir(name, EmbeddedModules());
}

}  // namespace tavro::platform
