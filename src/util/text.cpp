/*
 * Trims, lowers and quotes byte strings, reading multi-byte characters through DecodeUtf8.
 * TrimSpace peels one white-space character at a time from each end, testing each decoded code
 * point with isUnicodeSpace. TrimBlanks and the lowering helpers look at single ASCII bytes only.
 * Quote walks the text once, copies valid UTF-8 sequences whole and escapes everything else.
 */
#include "util/text.hpp"

#include <cstdint>

#include "util/utf8.hpp"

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
            // The range U+2000 to U+200A is tested with one comparison instead of eleven cases.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp) {
    const Utf8Rune r = DecodeUtf8(s, i);
    if (!r.valid) return 0;
    cp = r.value;
    return r.size;
}

// Byte length of the white-space character that ends at s[end-1], or 0.
std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
    // Needs end >= 1. Every non-ASCII space listed encodes in 2 or 3 bytes (U+00A0 is C2 A0,
    // U+3000 is E3 80 80), so only those starts are tried. The check len <= end keeps the start
    // inside s.
    const auto c = static_cast<std::uint8_t>(s[end - 1]);
    if (c < 0x80) return isUnicodeSpace(c) ? 1 : 0;
    for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
        char32_t cp = 0;
        // The decoded length must equal len so that the character ends exactly at s[end-1]; an
        // invalid byte gives 0 and never matches.
        if (decodeAt(s, end - len, cp) == len && isUnicodeSpace(cp)) return len;
    }
    return 0;
}

// Needs i < s.size(); an invalid byte decodes to 0 and so counts as no space.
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
        // Stops at the first non-space or invalid byte, leaving it in place.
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

std::string LowerFirst(std::string text) {
    // Only an ASCII first byte changes; the lead byte of a multi-byte character is left as it is.
    if (!text.empty()) text[0] = AsciiLower(text[0]);
    return text;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

std::string Quote(std::string_view text, std::size_t maxBytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool cut = text.size() > maxBytes;
    // The cut may split a multi-byte character; its leftover bytes then fail to decode and appear
    // as \xNN, so C3 A9 cut after C3 shows \xc3.
    if (cut) text = text.substr(0, maxBytes);
    std::string out = "\"";
    const auto hexByte = [&out](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const Utf8Rune r = DecodeUtf8(text, i);
            if (r.valid) {
                out.append(text.substr(i, r.size));
            } else {
                hexByte(c);
            }
            // r.size is 1 for an invalid byte, so the walk resumes at the next byte.
            i += r.size;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= '\a' && c <= '\r') {  // \a \b \t \n \v \f \r in byte order
            out += '\\';
            // '\n' is 10, giving index 3 and the letter 'n'.
            out += "abtnvfr"[c - '\a'];
        } else if (c < 0x20 || c == 0x7F) {
            hexByte(c);
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
    if (cut) out += "...";
    return out;
}

}  // namespace tavro::util
