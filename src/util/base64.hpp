#pragma once
// Base64 with the standard alphabet (A-Z a-z 0-9 + /) in the variants the agent meets on the wire.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::util {

// Standard encoding with "=" padding, one line.
std::string Base64Encode(std::span<const std::uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);

// Strict standard decoding: "=" padding required, CR and LF skipped anywhere, nothing else
// accepted (no blanks, no "-" or "_", nothing after the padding but line breaks). Low bits left
// over in the last group need not be zero. The empty text gives no bytes.
// Error text: "illegal base64 data at input byte N" (N counts from 0 in the given text).
std::expected<std::vector<std::uint8_t>, std::string> Base64DecodeStd(std::string_view text);

// The same decoder, keeping what it decoded before an error: the bytes of every group that
// decoded completely ahead of the first fault. Never fails.
std::vector<std::uint8_t> Base64DecodeStdPrefix(std::string_view text);

// Decoding without padding, keeping what it decoded before an error: CR and LF are skipped; the
// bytes of the complete four-character groups before the first character outside the alphabet
// ("=" among them) are kept and the rest is dropped. A text that ends in a group of 2 or 3
// characters without a fault gives that group's 1 or 2 bytes too. Never fails.
std::vector<std::uint8_t> Base64DecodeRawPrefix(std::string_view text);

// The lenient reading of a cipher text:
//  1. if the text contains "&#": remove every "&#xd;"; if there is none, every "&#13;"; if
//     there is none of those either, every "&#xD;" (only the first form found is removed);
//  2. trim spaces, tabs, CR and LF at both ends;
//  3. up to the first "=" or NUL (or the end), each alphabet character gives 6 bits and every
//     other character is skipped; groups of 4 give 3 bytes, a trailing 2 or 3 give 1 or 2, a
//     single trailing character gives nothing.
std::vector<std::uint8_t> Base64DecodeCipherText(std::string_view text);

}  // namespace tavro::util
