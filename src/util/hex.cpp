/*
 * Converts bytes to hex text in either case, turns hex text back into bytes, and writes a
 * big-endian magnitude as minimal lower-case hex.
 */
#include "util/hex.hpp"

namespace tavro::util {
namespace {

std::string hex(std::span<const std::uint8_t> bytes, const char* digits) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high nibble comes first; each nibble indexes the 16-character digits table.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string HexUpper(std::span<const std::uint8_t> bytes) {
    return hex(bytes, "0123456789ABCDEF");
}

std::string HexLower(std::span<const std::uint8_t> bytes) {
    return hex(bytes, "0123456789abcdef");
}

std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
    // An odd length fails at once; the empty text gives an empty vector, not none.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = digitValue(text[2 * i]);
        const int lo = digitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

std::string EncodeBig(std::span<const std::uint8_t> magnitude, bool /*negative*/) {
    std::size_t first = 0;
    while (first < magnitude.size() && magnitude[first] == 0) ++first;
    if (first == magnitude.size()) return "0x0";
    std::string digits = HexLower(magnitude.subspan(first));
    if (digits.front() == '0') digits.erase(0, 1);
    return digits;
}

}  // namespace tavro::util
