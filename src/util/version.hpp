#pragma once
// The program's version. The build writes it from the project's version, so every layer shows the
// same one and a version bump needs no edit here.

#include <string_view>

namespace tavro::util {

extern const std::string_view Version;

}  // namespace tavro::util
