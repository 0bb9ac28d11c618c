#include "util/text.hpp"

#include <cstdint>

namespace tavro::util {
namespace {

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of a well-formed 2- or 3-byte UTF-8 sequence at s[i] and its code point; the white
// space outside ASCII all lies below U+10000.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c0 = b(i);
    if (c0 >= 0xC2 && c0 <= 0xDF && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80) {
        cp = (char32_t{c0} & 0x1F) << 6 | (char32_t{b(i + 1)} & 0x3F);
        return 2;
    }
    if (c0 >= 0xE0 && c0 <= 0xEF && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 &&
        (b(i + 2) & 0xC0) == 0x80) {
        cp = (char32_t{c0} & 0x0F) << 12 | (char32_t{b(i + 1)} & 0x3F) << 6 |
             (char32_t{b(i + 2)} & 0x3F);
        return cp >= 0x800 ? 3 : 0;
    }
    return 0;
}

// Byte length of the white-space character that ends at s[end-1], or 0.
std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
    const auto c = static_cast<std::uint8_t>(s[end - 1]);
    if (c < 0x80) return isUnicodeSpace(c) ? 1 : 0;
    for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
        char32_t cp = 0;
        if (decodeAt(s, end - len, cp) == len && isUnicodeSpace(cp)) return len;
    }
    return 0;
}

std::size_t spaceStartingAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) return isUnicodeSpace(c) ? 1 : 0;
    char32_t cp = 0;
    const std::size_t len = decodeAt(s, i, cp);
    return len > 0 && isUnicodeSpace(cp) ? len : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = spaceStartingAt(text, 0);
        if (n == 0) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        const std::size_t n = spaceEndingAt(text, text.size());
        if (n == 0) break;
        text.remove_suffix(n);
    }
    return text;
}

std::string_view TrimBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace tavro::util
