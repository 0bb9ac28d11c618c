#pragma once
// UTF-8 reading and writing by the rules that every text of the agent follows: a byte that does
// not start a well-formed sequence (overlong forms, surrogates and values above U+10FFFF
// included) is invalid on its own, so a reader replaces it and goes on at the next byte.

#include <cstddef>
#include <string_view>

namespace tavro::util {

struct Utf8Rune {
    char32_t value;    // U+FFFD when not valid
    std::size_t size;  // bytes taken: 1 for an invalid byte
    bool valid;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The character that starts at text[i] (i < text.size()).
constexpr Utf8Rune DecodeUtf8(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const std::size_t n = text.size() - i;
    const unsigned char b0 = at(0);
    if (b0 < 0x80) return {b0, 1, true};
    const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < n && at(k) >= lo && at(k) <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2, true};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // overlong below
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // surrogates above
        if (cont(1, lo, hi) && cont(2)) {
            return {
                static_cast<char32_t>(((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)),
                3, true};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // overlong below
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // beyond U+10FFFF above
        if (cont(1, lo, hi) && cont(2) && cont(3)) {
            return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) |
                                          ((at(2) & 0x3F) << 6) | (at(3) & 0x3F)),
                    4, true};
        }
    }
    return {kReplacementChar, 1, false};
}

// Writes the UTF-8 form of a code point (at most U+10FFFF) to out, which has room for 4 bytes;
// returns the number of bytes written.
std::size_t EncodeUtf8(char32_t c, char* out);

}  // namespace tavro::util
