// The token encryption routines: key text, AES-CBC under the fixed IV, lenient decryption.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "util/aes.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"

namespace tavro::util {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// A signature text whose first 64 characters are plain lower-case hex, so the key is known:
// 00 01 02 ... 1f. The rest, like the tail of a real signature, does not take part.
const std::string kSig =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "Zm9vYmFyIHNpZ25hdHVyZSB0YWlsIHRoYXQgaXMgaWdub3JlZA+/=";

// CBC encryption without any padding, straight from the library, to build cipher texts whose
// plain bytes end in chosen (and possibly invalid) padding.
std::string rawEncrypt(std::string_view plain) {
    const auto key = *HexDecode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    EXPECT_EQ(
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), kTokenAesIv.data()),
        1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::vector<std::uint8_t> out(plain.size() + 16);
    int n = 0;
    int tail = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n,
                                reinterpret_cast<const std::uint8_t*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
    out.resize(static_cast<std::size_t>(n + tail));
    return Base64Encode(out);
}

TEST(DecodeKeyText, PairsOfCharacters) {
    struct Case {
        std::string text;
        std::string hex;
    };
    const Case cases[] = {
        {"AB+/", "abaf"},  // "+" is -5 and "/" is -1
        {"Qz0=", "e306"},  // Q=26, z=67 wrap modulo 256; "=" is 6
        {"0xAB", "ab"},    // the "0x" prefix is dropped
        {"0XAB", "21ab"},  // an upper-case X is an ordinary character
        {"0x", ""},           {"", ""},     {" \t\r\nAB\n ", "ab"},  // blanks trimmed at both ends
        {" 0xAB", "ab"},  // the prefix is looked for after trimming
        {"A B", "90"},    // a space is a character too: 10*16 + (32-48); "B" is left over
        {"ABC", "ab"},    // a lone last character is ignored
        {"ab", "ab"},         {"gz", "43"},  // g=48, z=67
        {"++", "ab"},                        // 16*(-5) - 5 = -85 = 171
        {"\xc3\xa9", "32"},                  // bytes above 127 use code-55
        {"00ff7F", "00ff7f"},
    };
    for (const auto& c : cases) EXPECT_EQ(HexLower(decodeKeyText(c.text)), c.hex) << c.text;
    // A 344-character signature text gives 172 key bytes.
    EXPECT_EQ(decodeKeyText(std::string(344, 'A')).size(), 172u);
}

TEST(AesEncrypt, KnownAnswerAgainstTheLibrary) {
    // Computed with the openssl command line (aes-256-cbc, PKCS#7 padding, the fixed IV).
    EXPECT_EQ(AesEncrypt(bytes("tavro-sign token data"), kSig),
              "oI6qL1RtFcInQ6OrDqfM3DKsf08JOQV4AdDrjD9tNvM=");
    EXPECT_EQ(AesEncrypt({}, kSig), "uoai2sa2Xx4xu5kyzC6Vfg==");
    EXPECT_EQ(AesDecrypt("oI6qL1RtFcInQ6OrDqfM3DKsf08JOQV4AdDrjD9tNvM=", kSig),
              "tavro-sign token data");
}

TEST(AesEncrypt, PaddingAlwaysAddsBytes) {
    // For d plain bytes the cipher holds 16 * (d / 16 + 1) bytes.
    for (const std::size_t d : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
        const auto cipher = AesEncrypt(std::vector<std::uint8_t>(d, 'x'), kSig);
        ASSERT_TRUE(cipher.has_value());
        const auto decoded = Base64DecodeStd(*cipher);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->size(), 16 * (d / 16 + 1)) << d;
        EXPECT_EQ(AesDecrypt(*cipher, kSig), std::string(d, 'x')) << d;
    }
    const auto empty = AesEncrypt({}, kSig);
    EXPECT_EQ(empty->size(), 24u);
    EXPECT_TRUE(empty->ends_with("=="));
}

TEST(AesDecrypt, ResultEndsAtTheFirstZeroByte) {
    const std::string plain("abc\0def", 7);
    EXPECT_EQ(AesDecrypt(*AesEncrypt(bytes(plain), kSig), kSig), "abc");
    const std::string leading("\0abc", 4);
    EXPECT_EQ(AesDecrypt(*AesEncrypt(bytes(leading), kSig), kSig), "");
}

TEST(AesDecrypt, PaddingRule) {
    struct Case {
        std::string plain;  // what the cipher text holds, padding included
        std::string result;
    };
    const Case cases[] = {
        {"ABCDEFGHIJKLMN\x02\x02", "ABCDEFGHIJKLMN"},
        {"ABCDEFGHIJKLMNO\x01", "ABCDEFGHIJKLMNO"},
        {std::string(16, '\x10'), ""},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},              // no padding: kept
        {"ABCDEFGHIJKLMN\x01\x02", "ABCDEFGHIJKLMN\x01\x02"},  // inconsistent: kept
        {"ABCDEFGHIJKLMNO\x11", "ABCDEFGHIJKLMNO\x11"},        // above 16: kept
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
        {"ABCDEFGHIJKLMNOP" + std::string(16, '\x10'), "ABCDEFGHIJKLMNOP"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AesDecrypt(rawEncrypt(c.plain), kSig), c.result) << c.result;
}

TEST(AesDecrypt, WrongKeyGivesTextNotFailure) {
    const std::string cipher = *AesEncrypt(bytes("secret data here"), kSig);
    std::string otherSig = kSig;
    otherSig[10] = otherSig[10] == '0' ? '1' : '0';
    const auto got = AesDecrypt(cipher, otherSig);
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(*got, "secret data here");
}

TEST(AesDecrypt, CipherTextIsReadLeniently) {
    const std::string cipher = *AesEncrypt(bytes("some plain text that spans blocks"), kSig);
    ASSERT_EQ(cipher.find('='), std::string::npos);  // 48 bytes: no padding characters
    std::string noisy;
    for (std::size_t i = 0; i < cipher.size(); ++i) {
        noisy += cipher[i];
        if (i % 7 == 3) noisy += "\r\n";
        if (i % 11 == 5) noisy += " -_";
    }
    const std::string cases[] = {cipher, "  " + cipher + "\r\n", noisy,
                                 cipher.substr(0, 20) + "&#xd;" + cipher.substr(20),
                                 cipher + "==garbage"};
    for (const auto& c : cases)
        EXPECT_EQ(AesDecrypt(c, kSig), "some plain text that spans blocks") << c;
}

TEST(AesDecrypt, NoCipherBytesAndBadLengths) {
    // Nothing before the first "=": the empty text, without any AES step.
    EXPECT_EQ(AesDecrypt("", kSig), "");
    EXPECT_EQ(AesDecrypt("====", kSig), "");
    EXPECT_EQ(AesDecrypt("!!-=QUJD", kSig), "");
    EXPECT_EQ(AesDecrypt("", ""), "");
    // A byte count that is not a whole number of blocks has no decryption.
    EXPECT_EQ(AesDecrypt("QUJD", kSig), std::nullopt);
    const std::string cipher = *AesEncrypt(bytes("x"), kSig);
    EXPECT_EQ(AesDecrypt(cipher.substr(0, 20), kSig), std::nullopt);
    // A signature text that yields no key byte has no key.
    EXPECT_EQ(AesDecrypt(cipher, "0x"), std::nullopt);
    EXPECT_EQ(AesDecrypt(cipher, "A"), std::nullopt);
    EXPECT_EQ(AesEncrypt(bytes("x"), " 0xA "), std::nullopt);
}

TEST(AesKey, OnlyTheFirst64CharactersAfterThePrefixCount) {
    const auto data = bytes("payload");
    const std::string base = *AesEncrypt(data, kSig);
    EXPECT_EQ(AesEncrypt(data, "0x" + kSig), base);
    EXPECT_EQ(AesDecrypt(base, "0x" + kSig), "payload");
    EXPECT_EQ(AesEncrypt(data, kSig.substr(0, 64)), base);
    EXPECT_EQ(AesEncrypt(data, kSig.substr(0, 64) + "something else entirely"), base);
    std::string changed = kSig;
    changed[63] = 'e';
    EXPECT_NE(AesEncrypt(data, changed), base);
}

TEST(AesKey, ShortKeysSelectTheCipherAndAreZeroFilled) {
    // Each pair encrypts the same: the short key is filled with zero bytes up to the size its
    // length selects (16, 24 or 32 bytes).
    const auto data = bytes("payload");
    const auto hexRepeat = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "ab";
        return s;
    };
    const std::pair<std::string, std::string> same[] = {
        {"ab", "ab" + std::string(30, '0')},
        {hexRepeat(16), hexRepeat(16)},
        {hexRepeat(20), hexRepeat(20) + std::string(8, '0')},
        {hexRepeat(25), hexRepeat(25) + std::string(14, '0')},
        {hexRepeat(40), hexRepeat(32)},
    };
    for (const auto& [shortKey, fullKey] : same) {
        const auto a = AesEncrypt(data, shortKey);
        ASSERT_TRUE(a.has_value()) << shortKey;
        EXPECT_EQ(a, AesEncrypt(data, fullKey)) << shortKey;
        EXPECT_EQ(AesDecrypt(*a, shortKey), "payload");
    }
    // 16 and 17 key bytes are different ciphers (AES-128 and AES-192), not just longer keys.
    EXPECT_NE(AesEncrypt(data, hexRepeat(16)), AesEncrypt(data, hexRepeat(16) + "00"));
}

}  // namespace
}  // namespace tavro::util
