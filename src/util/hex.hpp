#pragma once
// Hexadecimal texts of bytes and of big integers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::util {

// Two digits per byte, no separators.
std::string HexUpper(std::span<const std::uint8_t> bytes);
std::string HexLower(std::span<const std::uint8_t> bytes);

// Pairs of hex digits (either case) to bytes; none for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

// The text of a big integer given by its big-endian magnitude: "0x0" for zero (an empty
// magnitude or all zero bytes); otherwise the lower-case digits of the magnitude with no prefix,
// no sign and no leading zeros. The sign is accepted for the caller's convenience and never
// written.
std::string EncodeBig(std::span<const std::uint8_t> magnitude, bool negative = false);

}  // namespace tavro::util
