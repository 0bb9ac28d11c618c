#pragma once
// Small text helpers shared by the layers.

#include <string>
#include <string_view>

namespace tavro::util {

// Removes Unicode white space (the ASCII blanks \t \n \v \f \r and space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends of UTF-8 text.
std::string_view TrimSpace(std::string_view text);

// Removes spaces, tabs, CR and LF at both ends (and nothing else).
std::string_view TrimBlanks(std::string_view text);

// ASCII letters A-Z lowered; every other byte unchanged (identifiers, hex serials, keys).
std::string AsciiLower(std::string_view text);

}  // namespace tavro::util
