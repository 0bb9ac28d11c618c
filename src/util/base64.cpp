/*
 * Encodes bytes as standard padded base64 and decodes it in three ways: strict, prefix-keeping and
 * lenient. Every decoder reads through one table, kDecodeMap, that maps each byte to its 6-bit
 * value or to kInvalid. The strict and prefix decoders share decode(), which returns the bytes of
 * the groups it finished together with the offset of the first fault. Base64DecodeStd turns a
 * fault into an error text, while the Prefix variants keep the bytes. The cipher-text reader works
 * on its own: it strips one entity form, trims the text, and packs alphabet characters six bits at
 * a time, skipping everything else.
 */
#include "util/base64.hpp"

#include <array>
#include <cstddef>

#include "util/text.hpp"

namespace tavro::util {
namespace {

// A character's index in this string is its 6-bit value; the encoder indexes it directly with each
// 6-bit slice.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 0xFF can mark a byte outside the alphabet because every real value is below 64.
constexpr std::uint8_t kInvalid = 0xFF;

// Built at compile time: every entry starts as kInvalid, then each alphabet character's entry gets
// its index, so 'A' maps to 0 and '/' to 63.
constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
    std::array<std::uint8_t, 256> map{};
    for (auto& v : map) v = kInvalid;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return map;
}
constexpr std::array<std::uint8_t, 256> kDecodeMap = makeDecodeMap();

bool isLineBreak(char c) {
    return c == '\n' || c == '\r';
}

struct Decoded {
    std::vector<std::uint8_t> bytes;  // everything decoded before the fault
    std::ptrdiff_t errorAt = -1;      // input offset of the fault, or -1
};

// One decoder for both the padded and the unpadded form. It works group by group; a fault
// stops it, and the groups completed before the fault stay decoded. A padded final group
// followed by anything but line breaks is a fault after that group's bytes.
Decoded decode(std::string_view src, bool padded) {
    Decoded out;
    // Every full group of four characters gives three bytes; the extra three leave room for a
    // short last group.
    out.bytes.reserve(src.size() / 4 * 3 + 3);
    std::size_t si = 0;
    for (;;) {
        // Zeroed so that the unused places of a short group add nothing to val.
        std::array<std::uint8_t, 4> group{};
        std::size_t len = 4;
        bool end = false;
        for (std::size_t j = 0; j < 4; ++j) {
            // The input ends inside a group. With no characters read it ends cleanly. One
            // character can't carry a byte, and the padded form needs complete groups, so both
            // cases are faults. An unpadded group of 2 or 3 characters is kept as a short group.
            if (si == src.size()) {
                if (j == 0) return out;
                if (j == 1 || padded) {
                    out.errorAt = static_cast<std::ptrdiff_t>(si - j);
                    return out;
                }
                len = j;
                end = true;
                break;
            }
            const char in = src[si++];
            const std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
            if (v != kInvalid) {
                group[j] = v;
                continue;
            }
            if (isLineBreak(in)) {
                // A line break fills no place. At j == 0 the unsigned decrement wraps, and the
                // loop's ++j brings it back to 0.
                --j;  // wraps to the same j after the loop's ++j
                continue;
            }
            // Any other character outside the alphabet is a fault at its own offset; in the
            // unpadded form '=' is one of these.
            if (!padded || in != '=') {
                out.errorAt = static_cast<std::ptrdiff_t>(si - 1);
                return out;
            }
            // Padding: only in the third or fourth place of a group, and it ends the data.
            if (j < 2) {
                out.errorAt = static_cast<std::ptrdiff_t>(si - 1);
                return out;
            }
            // A '=' in the third place needs a second '=', and line breaks may sit between them.
            // Input that ends after the first '=' is a fault at the end of the text.
            if (j == 2) {
                while (si < src.size() && isLineBreak(src[si])) ++si;
                if (si == src.size()) {
                    out.errorAt = static_cast<std::ptrdiff_t>(src.size());
                    return out;
                }
                if (src[si] != '=') {
                    out.errorAt = static_cast<std::ptrdiff_t>(si - 1);
                    return out;
                }
                ++si;
            }
            while (si < src.size() && isLineBreak(src[si])) ++si;
            // Even when trailing data sets errorAt, this final group's bytes are still appended
            // below, so the prefix keeps them.
            if (si < src.size()) out.errorAt = static_cast<std::ptrdiff_t>(si);  // trailing data
            // len counts the data characters: two give one byte, three give two.
            len = j;
            end = true;
            break;
        }
        // Packs the four 6-bit values into 24 bits. For example, "QQ==" gives 16 and 16, which is
        // 0x410000, and its top byte 0x41 is the one byte of a two-character group.
        const std::uint32_t val = (std::uint32_t{group[0]} << 18) |
                                  (std::uint32_t{group[1]} << 12) | (std::uint32_t{group[2]} << 6) |
                                  std::uint32_t{group[3]};
        // Low bits left over in a short group are ignored, whatever their value.
        out.bytes.push_back(static_cast<std::uint8_t>(val >> 16));
        if (len >= 3) out.bytes.push_back(static_cast<std::uint8_t>(val >> 8));
        if (len == 4) out.bytes.push_back(static_cast<std::uint8_t>(val));
        // Without end, the loop goes on to the next group.
        if (end) return out;
    }
}

// Copies text with every non-overlapping occurrence of what left out, scanning left to right from
// just past each hit.
std::string removeAll(std::string_view text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(what, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        pos = hit + what.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Each started group of three bytes becomes four characters, so 4 bytes give (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes can be left over after the full groups.
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // A tail of one byte gives two characters and "=="; two bytes give three characters and "=".
    // The missing low bytes count as zero, so the byte 0x41 gives 0x410000 and the text "QQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
    return out;
}

std::string Base64Encode(std::string_view bytes) {
    return Base64Encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> Base64DecodeStd(std::string_view text) {
    Decoded d = decode(text, true);
    // A fault drops even the bytes decoded before it.
    if (d.errorAt >= 0)
        return std::unexpected("illegal base64 data at input byte " + std::to_string(d.errorAt));
    return std::move(d.bytes);
}

std::vector<std::uint8_t> Base64DecodeStdPrefix(std::string_view text) {
    // The bytes are returned whether or not a fault was found.
    return decode(text, true).bytes;
}

std::vector<std::uint8_t> Base64DecodeRawPrefix(std::string_view text) {
    return decode(text, false).bytes;
}

std::vector<std::uint8_t> Base64DecodeCipherText(std::string_view text) {
    std::string cleaned;
    // Only the first of the three forms found is removed. text then views cleaned, which lives
    // until the function returns.
    if (text.find("&#") != std::string_view::npos) {
        for (std::string_view form : {"&#xd;", "&#13;", "&#xD;"}) {
            if (text.find(form) != std::string_view::npos) {
                cleaned = removeAll(text, form);
                text = cleaned;
                break;
            }
        }
    }
    text = TrimBlanks(text);

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    // acc gathers 6 bits per character and never holds more than 24 before it is emptied.
    std::uint32_t acc = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=' || c == '\0') break;
        const std::uint8_t v = kDecodeMap[static_cast<unsigned char>(c)];
        if (v == kInvalid) continue;
        acc = (acc << 6) | v;
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            count = 0;
        }
    }
    // A tail of 2 characters holds 12 bits, whose top 8 form one byte. A tail of 3 holds 18 bits,
    // which give two bytes, acc >> 10 and acc >> 2, with the cast keeping the low 8 bits of each.
    // The 6 bits of a single trailing character are dropped.
    if (count == 2) {
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    return out;
}

}  // namespace tavro::util
