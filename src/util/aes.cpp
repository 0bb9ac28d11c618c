/*
 * AES-CBC encryption and decryption for the token scheme. decodeKeyText turns the signature text
 * into key bytes, and cipherForKey picks AES-128, 192 or 256 from their count and pads or cuts
 * them to size. runCipher runs OpenSSL over the input. AesEncrypt base64-encodes its output, while
 * AesDecrypt strips a padding that checks out and cuts the text at the first zero byte.
 */
#include "util/aes.hpp"

#include <climits>
#include <memory>

#include <openssl/evp.h>

#include "util/base64.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

namespace tavro::util {
namespace {

int keyCharValue(unsigned char c) {
    // Codes below '0' go negative here: '+' (43) gives -5.
    if (c <= 57) return static_cast<int>(c) - 48;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return static_cast<int>(c) - 55;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The cipher that the key length selects, with the key bytes cut or zero-filled to its size.
// None for an empty key.
const EVP_CIPHER* cipherForKey(std::vector<std::uint8_t>& key) {
    const std::size_t n = key.size();
    if (n == 0) return nullptr;
    std::size_t size = 16;
    const EVP_CIPHER* cipher = EVP_aes_128_cbc();
    if (n > 24) {
        // For example, 40 key bytes give AES-256, and the last 8 are wiped before the vector
        // shrinks. 20 bytes give AES-192, with 4 zero bytes added.
        size = 32;
        cipher = EVP_aes_256_cbc();
    } else if (n > 16) {
        size = 24;
        cipher = EVP_aes_192_cbc();
    }
    if (n > size) WipeMemory(key.data() + size, n - size);
    key.resize(size, 0);
    return cipher;
}

// Runs the cipher over the input; false on any library failure.
bool runCipher(bool encrypt, std::string_view signatureText, std::span<const std::uint8_t> in,
               SecretBuffer& out) {
    // Keeps in.size() + 16 and the cast to int within the range of int.
    if (in.size() > static_cast<std::size_t>(INT_MAX) - 32) return false;
    std::vector<std::uint8_t> key = decodeKeyText(signatureText);
    // Wipes the key bytes on every return path.
    ScopedWipe keyGuard(key);
    const EVP_CIPHER* cipher = cipherForKey(key);
    if (cipher == nullptr) return false;

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), kTokenAesIv.data(),
                          encrypt ? 1 : 0) != 1)
        return false;
    // Encryption pads with PKCS#7; decryption keeps every byte and applies its own padding rule.
    if (EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0) != 1) return false;

    // One extra block leaves room for the full padding block that encryption can add.
    out.resize(in.size() + 16);
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1)
        return false;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return false;
    // Trims to the bytes the cipher actually wrote. Decryption without padding writes exactly as
    // many bytes as it read.
    out.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(tail));
    return true;
}

}  // namespace

std::vector<std::uint8_t> decodeKeyText(std::string_view signatureText) {
    std::string_view text = TrimBlanks(signatureText);
    if (text.starts_with("0x")) text.remove_prefix(2);
    std::vector<std::uint8_t> key;
    key.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int v = 16 * keyCharValue(static_cast<unsigned char>(text[i])) +
                      keyCharValue(static_cast<unsigned char>(text[i + 1]));
        // Folds negative sums into 0..255: "+1" gives 16*(-5)+1 = -79, which becomes 177.
        key.push_back(static_cast<std::uint8_t>(((v % 256) + 256) % 256));
    }
    return key;
}

std::optional<std::string> AesEncrypt(std::span<const std::uint8_t> bytes,
                                      std::string_view signatureText) {
    SecretBuffer cipher;
    if (!runCipher(true, signatureText, bytes, cipher)) return std::nullopt;
    return Base64Encode(std::span<const std::uint8_t>(cipher.data(), cipher.size()));
}

std::optional<std::string> AesDecrypt(std::string_view cipherText, std::string_view signatureText) {
    std::vector<std::uint8_t> in = Base64DecodeCipherText(cipherText);
    // Empty cipher text gives the empty text before the key is read, so even a key text with no
    // bytes succeeds here.
    if (in.empty()) return std::string();
    if (in.size() % 16 != 0) return std::nullopt;

    SecretBuffer plain;
    if (!runCipher(false, signatureText, in, plain)) return std::nullopt;

    std::size_t n = plain.size();
    // n is at least 16, since the input is a non-empty multiple of 16 and decryption keeps every
    // byte.
    const std::uint8_t c = plain[n - 1];
    // For example, a last byte of 3 removes three bytes, but only if the last three bytes all
    // equal 3.
    if (c >= 1 && c <= 16 && c <= n) {
        bool padded = true;
        for (std::size_t i = n - c; i < n; ++i) padded = padded && plain[i] == c;
        if (padded) n -= c;
    }
    std::size_t end = 0;
    while (end < n && plain[end] != 0) ++end;
    return std::string(reinterpret_cast<const char*>(plain.data()), end);
}

}  // namespace tavro::util
