#pragma once
// Small file-system steps shared by the platform layer (not part of its interface).

#include <sys/types.h>

#include <expected>
#include <string>

namespace tavro::platform::detail {

// Creates the folder and its missing parents with `mode` (before the umask). With `ownedOnly`,
// every folder at or below `base` (a prefix of `path`) must be a real folder of this user that
// no one else may write to; otherwise an error is returned.
std::expected<void, std::string> MakeDirs(const std::string& path, mode_t mode,
                                          const std::string& base = {}, bool ownedOnly = false);

std::string ErrnoText(int err);

}  // namespace tavro::platform::detail
