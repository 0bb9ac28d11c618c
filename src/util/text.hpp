#pragma once
// Small text helpers shared by the layers.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::util {

// Removes Unicode white space (the ASCII blanks \t \n \v \f \r and space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends of UTF-8 text.
std::string_view TrimSpace(std::string_view text);

// Removes spaces, tabs, CR and LF at both ends (and nothing else).
std::string_view TrimBlanks(std::string_view text);

// ASCII letters A-Z lowered; every other byte unchanged (identifiers, hex serials, keys, host
// names and header names), whatever the process locale.
constexpr char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view text);
// The text with its first byte lowered as AsciiLower does: a system's error text read as the
// tail of a longer message ("Connection refused" in "dial tcp: connection refused").
std::string LowerFirst(std::string text);

// Double-quoted rendering of a text for a message, so that blanks, control characters and broken
// UTF-8 in a value stay visible on one line: "text" with \" \\ \a \b \f \n \r \t \v, \xNN
// for other control bytes and for bytes that are not valid UTF-8; valid multi-byte characters are
// kept. With maxBytes, longer input is cut there and "..." is appended after the closing quote.
std::string Quote(std::string_view text, std::size_t maxBytes = std::string_view::npos);

}  // namespace tavro::util
