/*
 * Renders text as a double-quoted, escaped string for messages. Quote walks the input, cut to
 * maxBytes if longer, one byte at a time. ASCII bytes get C-style escapes, or \xNN for other
 * control bytes. A byte at 0x80 or above goes to utf8Length, which either confirms a whole valid
 * sequence to copy as is or makes Quote write that one byte as \xNN and go on at the next.
 */
#include "config/quote.hpp"

#include <fmt/format.h>

namespace tavro::config {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned min = 0;
    unsigned cp = 0;
    // Lead bytes C0 and C1 are left out because they could only start overlong two-byte forms, and
    // F5 and above would go past U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, min = 0x80, cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, min = 0x800, cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, min = 0x10000, cp = b0 & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, also one split by the maxBytes
    // cut, so its bytes come out one by one as \xNN.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates. For example, E0 80 80
    // decodes to cp 0, which is below min 0x800, so it gives 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string Quote(std::string_view text, std::size_t maxBytes) {
    const bool cut = text.size() > maxBytes;
    if (cut) text = text.substr(0, maxBytes);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8Length(text, i);
            if (n == 0) {
                out += fmt::format("\\x{:02x}", c);
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    // The ellipsis goes after the closing quote, so it marks the cut without being read as part of
    // the value.
    if (cut) out += "...";
    return out;
}

}  // namespace tavro::config
