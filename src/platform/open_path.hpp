#pragma once
// Opening a path or link with the desktop's default handler.

#include <expected>
#include <string>

namespace tavro::platform {

// Starts "xdg-open" from the search path with the target as its only argument (no shell, so
// nothing in the target is interpreted) and returns at once; a detached waiter reaps the child.
// Returns the error when the program cannot be started. The handler's own failures are not seen.
std::expected<void, std::string> OpenPath(const std::string& target);

}  // namespace tavro::platform
