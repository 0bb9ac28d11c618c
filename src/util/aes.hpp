#pragma once
// The AES routines of the token encryption scheme: the key comes from a signature text, the
// cipher is AES in CBC mode under a fixed IV, the cipher text travels as standard base64.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::util {

// The fixed IV, 9F3C7A1E5D2B8C4F6A1D3E9B7C5F2A8E.
inline constexpr std::array<std::uint8_t, 16> kTokenAesIv = {
    0x9F, 0x3C, 0x7A, 0x1E, 0x5D, 0x2B, 0x8C, 0x4F, 0x6A, 0x1D, 0x3E, 0x9B, 0x7C, 0x5F, 0x2A, 0x8E};

// Key bytes of a signature text read as "hex" the way the scheme does it: blanks (space, tab,
// CR, LF) trimmed at both ends, a leading "0x" (lower-case x only) dropped, then each pair of
// characters (c1, c2) gives (16*v(c1) + v(c2)) mod 256 with v(c) = c-48 for codes up to 57,
// 10..15 for a-f, c-55 for everything else. A single character left at the end is ignored.
// Examples: "AB+/" -> AB AF, "Qz0=" -> E3 06, "0xAB" -> AB.
std::vector<std::uint8_t> decodeKeyText(std::string_view signatureText);

// Encrypts bytes under the key of the signature text (PKCS#7 padding, AES-CBC, fixed IV) and
// returns the cipher text in standard base64. The cipher follows the key length: more than 24
// key bytes give AES-256 with the first 32 (every RSA signature text), 17 to 24 AES-192, 1 to 16
// AES-128, a shorter key being filled up with zero bytes. None when the signature text yields no
// key byte at all.
std::optional<std::string> AesEncrypt(std::span<const std::uint8_t> bytes,
                                      std::string_view signatureText);

// Reads the cipher text leniently (Base64DecodeCipherText), decrypts it under the key of the
// signature text, removes a valid PKCS#7 padding (an invalid one stays in place, so a wrong key
// still gives text) and cuts the result at its first zero byte.
// No cipher bytes at all: the empty text. None when the cipher byte count is not a multiple of
// 16, when the signature text yields no key byte, or when the cipher itself fails.
std::optional<std::string> AesDecrypt(std::string_view cipherText, std::string_view signatureText);

}  // namespace tavro::util
