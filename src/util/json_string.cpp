/*
 * Writes text as a quoted JSON string. It escapes ASCII specials and, in HtmlSafe mode, markup
 * characters and U+2028 and U+2029, and passes valid multi-byte UTF-8 through unchanged. Bytes
 * that need no escape aren't copied one at a time: the pending run is appended whenever an escape
 * interrupts it, and once more at the end.
 */
#include "util/json_string.hpp"

#include "util/utf8.hpp"

namespace tavro::util {

void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool html = escaping == JsonEscaping::HtmlSafe;
    out += '"';
    // Plain runs are appended whole; start is where the current run began.
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            const bool markup = b == '<' || b == '>' || b == '&';
            // Printable ASCII other than quote and backslash stays in the run, and so does DEL
            // (0x7F).
            if (b >= 0x20 && b != '"' && b != '\\' && !(html && markup)) {
                ++i;
                continue;
            }
            out.append(s, start, i - start);
            switch (b) {
                case '\\':
                case '"':
                    out += '\\';
                    out += static_cast<char>(b);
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
                default:
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
            }
            start = ++i;
            continue;
        }
        const Utf8Rune r = DecodeUtf8(s, i);
        if (!r.valid) {
            out.append(s, start, i - start);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (html && (r.value == 0x2028 || r.value == 0x2029)) {
            out.append(s, start, i - start);
            out += "\\u202";
            out += kHex[r.value & 0xF];
            i += r.size;
            start = i;
            continue;
        }
        i += r.size;
    }
    out.append(s, start, s.size() - start);
    out += '"';
}

}  // namespace tavro::util
