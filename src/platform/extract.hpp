#pragma once
// Copies the embedded vendor modules into <cache>/<name>/libs/, so the token drivers can load
// them by path.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/embedded.hpp"

namespace tavro::platform {

// The cache root: the user's cache folder, else the temporary folder (TMPDIR or /tmp). In the
// temporary folder, which other users share, every folder from <root>/<name> down must belong
// to this user and be writable by no one else, or Dir fails: a module from a folder someone else
// controls would run their code in ours.
//
// Each file goes to <root>/<name>/libs/<embedded path>. A file already there with the same bytes
// is left alone; otherwise it is written to "<target>.tmp" (mode 0755) and renamed onto the
// target, so no reader ever sees half a module. Folders are made with mode 0755; files of the
// folder that are not embedded are left alone. The first failure is returned; files copied
// before it stay. Returns <root>/<name>/libs/linux.
std::expected<std::string, std::string> Dir(std::string_view name,
                                            std::span<const EmbeddedFile> files);

// Dir of the build's vendor modules (EmbeddedModules()).
std::expected<std::string, std::string> Dir(std::string_view name);

}  // namespace tavro::platform
