// Base64 variants, PEM detection, hex and big-integer texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/pem.hpp"
#include "util/text.hpp"

namespace tavro::util {
namespace {

std::string str(const std::vector<std::uint8_t>& v) {
    return {v.begin(), v.end()};
}
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base64Encode, StandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(std::string_view(plain)), encoded) << plain;
        auto back = Base64DecodeStd(encoded);
        ASSERT_TRUE(back.has_value()) << encoded;
        EXPECT_EQ(str(*back), plain);
    }
}

TEST(Base64DecodeStd, AcceptsAndRefuses) {
    struct Case {
        std::string in;
        std::optional<std::string> out;  // none: refused
        int errorAt = -1;
    };
    const Case cases[] = {
        {"", "", -1},
        {"QUJD", "ABC", -1},
        {"QUI=", "AB", -1},
        {"QQ==", "A", -1},
        {"QU\r\nJD\n", "ABC", -1},  // line breaks anywhere
        {"QQ=\r\n=\r\n", "A", -1},  // even between and after the padding
        {"QR==", "A", -1},          // leftover bits need not be zero
        {"QUJ=", "AB", -1},
        {"QQ", std::nullopt, 0},  // padding required
        {"QUJ", std::nullopt, 0},
        {"QQ=", std::nullopt, 3},   // one "=" short
        {"Q===", std::nullopt, 1},  // padding too early
        {"=QQQ", std::nullopt, 0},
        {"QQ==QQ==", std::nullopt, 4},  // nothing after the padding
        {"QU JD", std::nullopt, 2},     // blanks are not skipped
        {"QU\tJD", std::nullopt, 2},
        {"-_8=", std::nullopt, 0},  // URL alphabet refused
        {std::string("QUJD\0", 5), std::nullopt, 4},
        {"QUJDQ", std::nullopt, 4},
    };
    for (const auto& c : cases) {
        const auto got = Base64DecodeStd(c.in);
        if (c.out) {
            ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
            EXPECT_EQ(str(*got), *c.out) << c.in;
        } else {
            ASSERT_FALSE(got.has_value()) << c.in;
            EXPECT_EQ(got.error(), "illegal base64 data at input byte " + std::to_string(c.errorAt))
                << c.in;
        }
    }
}

TEST(Base64DecodeStd, ZeroByteInsideTextIsAFault) {
    const std::string withNul("QU\0JD", 5);
    EXPECT_FALSE(Base64DecodeStd(withNul).has_value());
}

TEST(Base64Prefix, KeepsWhatDecodedBeforeTheFault) {
    struct Case {
        std::string in;
        std::string std;  // Base64DecodeStdPrefix
        std::string raw;  // Base64DecodeRawPrefix
    };
    const Case cases[] = {
        {"", "", ""},
        {"QUJD", "ABC", "ABC"},
        {"QUJDQQ==", "ABCA", "ABC"},  // raw stops at "=", keeping whole groups
        {"QUJDQUI=", "ABCAB", "ABC"},
        {"QUJDQQ", "ABC", "ABCA"},  // raw takes a trailing 2- or 3-character group
        {"QUJDQUI", "ABC", "ABCAB"},
        {"QUJDQ", "ABC", "ABC"},  // a single trailing character gives nothing
        {"QU\r\nJD\nQUJD", "ABCABC", "ABCABC"},
        {"QUJDQU!D", "ABC", "ABC"},  // the incomplete group before the fault is dropped
        {"QQ==garbage", "A", ""},    // std keeps the padded group before trailing data
        {"QUJD QUJD", "ABC", "ABC"},
        {"-UJD", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str(Base64DecodeStdPrefix(c.in)), c.std) << c.in;
        EXPECT_EQ(str(Base64DecodeRawPrefix(c.in)), c.raw) << c.in;
    }
}

TEST(Base64DecodeCipherText, LenientReading) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"QUJD", "ABC"},
        {"  \t\r\nQUJD\r\n ", "ABC"},
        {"QU&#xd;JD", "ABC"},
        {"QU&#13;JD", "ABC"},
        {"QU&#xD;JD", "ABC"},
        {"Q-U_\nJ .,D", "ABC"},  // "-", "_", blanks and marks are skipped
        {"QUJDQQ==", "ABCA"},
        {"QUJDQQ=QUJD", "ABCA"},                // stops at the first "="
        {std::string("QUJD\0QUJD", 9), "ABC"},  // and at a zero character
        {"=QUJD", ""},
        {"!!!=", ""},
        {"Q", ""},
        {"QUJDQ", "ABC"},
        {"QUJDQUI", "ABCAB"},
        {"QR", "A"},  // leftover bits ignored
    };
    for (const auto& c : cases) EXPECT_EQ(str(Base64DecodeCipherText(c.in)), c.out) << c.in;
}

TEST(Base64DecodeCipherText, OnlyTheFirstEntityFormFoundIsRemoved) {
    // "&#xd;" is present, so "&#13;" stays and its digits count as alphabet characters.
    EXPECT_EQ(Base64DecodeCipherText("QU&#xd;JD&#13;"), Base64DecodeCipherText("QUJD13"));
    // "&#13;" is the first form present: "&#xD;" stays, and its "x" and "D" count.
    EXPECT_EQ(Base64DecodeCipherText("QU&#13;JD&#xD;"), Base64DecodeCipherText("QUJDxD"));
    // Without "&#" nothing is removed at all.
    EXPECT_EQ(Base64DecodeCipherText("QUxd;JD"), Base64DecodeCipherText("QUxdJD"));
    // Entity removal comes before trimming, so blanks it uncovers are trimmed.
    EXPECT_EQ(str(Base64DecodeCipherText("&#xd; QUJD &#xd;")), "ABC");
}

TEST(FindPemBlock, FirstWellFormedBlock) {
    struct Case {
        std::string in;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {"-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n", "ABC"},
        {"-----BEGIN CERTIFICATE-----\r\nQU JD\r\n\tQQ==\r\n-----END CERTIFICATE-----", "ABCA"},
        {"junk\n-----BEGIN X-----\nQUJD\n-----END X-----  \ntrailer", "ABC"},
        {"-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nQUJD\n-----END X-----\n",
         "ABC"},
        {"-----BEGIN X-----\n-----END X-----\n", ""},
        {"junk -----BEGIN X-----\nQUJD\n-----END X-----\n", std::nullopt},  // not at a line start
        {"-----BEGIN X-----\nQUJD\n-----END Y-----\n", std::nullopt},
        {"-----BEGIN X-----\nQUJD\n-----END X----- tail\n", std::nullopt},
        {"-----BEGIN X-----\nQUJD\n", std::nullopt},
        {"-----BEGIN X----\nQUJD\n-----END X----\n", std::nullopt},
        // A block whose body is not base64 is passed over for the next one.
        {"-----BEGIN X-----\nQU!D\n-----END X-----\n-----BEGIN Y-----\nQQ==\n-----END Y-----\n",
         "A"},
        {"\x30\x82\x01\x0a", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto block = FindPemBlock(bytes(c.in));
        if (!c.content) {
            EXPECT_FALSE(block.has_value()) << c.in;
            EXPECT_EQ(PemContentOr(bytes(c.in)), bytes(c.in));
            continue;
        }
        ASSERT_TRUE(block.has_value()) << c.in;
        EXPECT_EQ(str(block->content), *c.content) << c.in;
        EXPECT_EQ(str(PemContentOr(bytes(c.in))), *c.content);
    }
    EXPECT_EQ(FindPemBlock(bytes("-----BEGIN RSA KEY-----\nQQ==\n-----END RSA KEY-----"))->type,
              "RSA KEY");
}

TEST(Hex, UpperLowerAndDecode) {
    const std::vector<std::uint8_t> b = {0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(HexUpper(b), "000FABFF");
    EXPECT_EQ(HexLower(b), "000fabff");
    EXPECT_EQ(HexUpper({}), "");
    EXPECT_EQ(HexDecode("000FabFf"), b);
    EXPECT_EQ(HexDecode(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(HexDecode("abc"), std::nullopt);
    EXPECT_EQ(HexDecode("0g"), std::nullopt);
    EXPECT_EQ(HexDecode(" 0"), std::nullopt);
}

TEST(EncodeBig, MagnitudeWithoutPrefixOrLeadingZeros) {
    struct Case {
        std::vector<std::uint8_t> magnitude;
        bool negative;
        std::string text;
    };
    const Case cases[] = {
        {{}, false, "0x0"},
        {{0x00}, false, "0x0"},
        {{0x00, 0x00}, true, "0x0"},
        {{0x01}, false, "1"},
        {{0x0a, 0xbc}, false, "abc"},
        {{0x00, 0x00, 0x80, 0x01}, false, "8001"},  // DER's sign byte and other leading zeros go
        {{0x01, 0x00}, false, "100"},
        {{0x7f, 0xff}, true, "7fff"},  // no sign
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeBig(c.magnitude, c.negative), c.text) << c.text;
}

TEST(TrimText, BlanksAndUnicodeSpace) {
    EXPECT_EQ(TrimBlanks(" \t\r\nab c\n"), "ab c");
    EXPECT_EQ(TrimBlanks("\vab\f"), "\vab\f");  // only the four blanks
    EXPECT_EQ(TrimSpace("\v\f ab c\t\n"), "ab c");
    EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80"
                        "ab"
                        "\xe2\x80\xaf\xc2\x85"),
              "ab");  // NBSP, ideographic, NNBSP, NEL
    EXPECT_EQ(TrimSpace("ab\xe2\x80\x8b"),
              "ab\xe2\x80\x8b");  // zero-width space is not white space
    EXPECT_EQ(TrimSpace("\xa0"
                        "ab"),
              "\xa0"
              "ab");  // a stray continuation byte stays
    EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace tavro::util
