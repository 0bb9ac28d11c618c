// The certificate read's assembly of the text, padding and the command framing, over a scripted
// card.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "idcard/card_commands.hpp"
#include "idcard/scripted_card.hpp"

namespace tavro::idcard::testing {
namespace {

using ::testing::HasSubstr;

// A card whose file answers READ BINARY from `file`: up to 256 bytes, 6B 00 past the end.
Responder FileCard(Bytes file) {
    return [file = std::move(file)](const Bytes& c) -> std::optional<Bytes> {
        if (c.size() >= 5 && c[1] == 0xB0) {
            const std::size_t off = static_cast<std::size_t>(c[2]) << 8 | c[3];
            if (off >= file.size()) return Bytes{0x6B, 0x00};
            Bytes out(file.begin() + static_cast<std::ptrdiff_t>(off),
                      file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), off + 256)));
            out.push_back(0x90);
            out.push_back(0x00);
            return out;
        }
        return Bytes{0x90, 0x00};
    };
}

Bytes FileWith(std::string_view text, std::size_t size) {
    // Sized once and filled in place: growing a two-byte vector by insert makes g++ 12 at -O2
    // and above report a false -Warray-bounds on the copy.
    Bytes f(std::max(size, text.size() + 2), 0);
    f[0] = 0x30;
    f[1] = 0x82;
    std::copy(text.begin(), text.end(), f.begin() + 2);
    return f;
}

std::expected<std::string, std::string> ReadCert(ScriptedCard& card, const Bytes& aid = {}) {
    auto conn = card.Connect("r");
    CardChannel ch{card, *conn};
    return gerCert(ch, aid);
}

std::string Pattern(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
    return s;
}

TEST(GerCert, TextAssembly) {
    struct Case {
        const char* what;
        Bytes file;
        std::string want;
    };
    const std::string t2040 = Pattern(2040);
    const Case cases[] = {
        {"short text then zeros", FileWith("MIIB", 2304), "MIIB"},
        {"2040 characters fill the read", FileWith(t2040, 2304), t2040},
        {"a longer text is cut at 2040", FileWith(Pattern(2100), 2304), Pattern(2040)},
        {"all zeros keep one byte", FileWith("", 2304), std::string(1, '\0')},
        // A file that ends inside a chunk loses that chunk's last byte: it is dropped as always.
        {"file ends mid chunk", FileWith("ABCDEFGH", 10), "ABCDEFG"},
        {"file ends before the text", Bytes{0x30, 0x82}, ""},
        {"zeros inside stay", FileWith(std::string("AB\0\0CD", 6), 2304),
         std::string("AB\0\0CD", 6)},
    };
    for (const Case& c : cases) {
        ScriptedCard card("3B00", FileCard(c.file));
        auto text = ReadCert(card);
        ASSERT_TRUE(text) << c.what;
        EXPECT_EQ(*text, c.want) << c.what;
        EXPECT_EQ(card.sent.size(), 15u) << c.what;
    }
}

TEST(GerCert, StatusWordsAreNotExamined) {
    // Error statuses add nothing; a 3-byte answer adds nothing either (its only data byte is the
    // dropped last byte).
    int reads = 0;
    ScriptedCard card("3B00", [&](const Bytes& c) -> std::optional<Bytes> {
        if (c[1] != 0xB0) return Bytes{0x6A, 0x82};
        ++reads;
        if (reads == 2) return Bytes{'X', 'Y', 'Z', 0x62, 0x82};
        if (reads == 3) return Bytes{'Q', 0x90, 0x00};
        return Bytes{0x69, 0x86};
    });
    auto text = ReadCert(card);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "XY");
}

TEST(GerCert, AFailedExchangeEndsTheRead) {
    for (std::size_t failAt : {0u, 4u, 9u, 13u, 14u}) {
        std::size_t n = 0;
        ScriptedCard card("3B00", [&](const Bytes&) -> std::optional<Bytes> {
            if (n++ == failAt) return std::nullopt;
            return Bytes{'A', 'B', 'C', 'D', 0x90, 0x00};
        });
        auto text = ReadCert(card);
        ASSERT_FALSE(text) << failAt;
        EXPECT_THAT(text.error(), HasSubstr("scripted transmission failure"));
        EXPECT_EQ(card.sent.size(), failAt + 1);
    }
}

TEST(Padding, PinsAndPuksArePaddedWithZeroCharactersNeverCut) {
    const struct {
        std::string secret;
        std::size_t size;
        std::string want;
    } cases[] = {
        {"", 8, "00000000"},
        {"1234", 8, "12340000"},
        {"12345678", 8, "12345678"},
        {"1234567890", 8, "1234567890"},
        {"12345678", 12, "123456780000"},
        {"ПИН", 8, "ПИН00"},
    };
    for (const auto& c : cases) EXPECT_EQ(padSecret(c.secret, c.size).view(), c.want) << c.secret;
}

TEST(RunCommand, FramesHeaderLengthAndData) {
    ScriptedCard card("3B00", [](const Bytes&) { return Bytes{0x90, 0x00}; });
    auto conn = card.Connect("r");
    CardChannel ch{card, *conn};
    ApduBuffers buf;
    const Bytes data(255, 0x31);
    ASSERT_TRUE(runCommand(ch, buf, {0x00, 0x20, 0x00, 0x81}, kReceiveLimit, data));
    ASSERT_TRUE(runCommand(ch, buf, {0x00, 0xC0, 0x00, 0x00}, kReceiveLimit, {}));
    ASSERT_EQ(card.sent.size(), 2u);
    EXPECT_EQ(card.sent[0].size(), 260u);
    EXPECT_EQ(card.sent[0][4], 0xFF);
    EXPECT_EQ(card.sent[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}));
    EXPECT_EQ(buf.answer, (Bytes{0x90, 0x00}));

    // 256 data bytes have no short length byte: refused, nothing sent.
    auto r = runCommand(ch, buf, {0x00, 0x24, 0x00, 0x81}, kReceiveLimit, Bytes(256, 0x31));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("256 data bytes"));
    EXPECT_EQ(card.sent.size(), 2u);
}

TEST(Aids, ExactAtrLookup) {
    EXPECT_EQ(aidForAtr("3B7A9400008065A20101013D72D641")->size(), 16u);
    EXPECT_EQ(aidForAtr("3B7F96000080318065B085040120120FFF829000")->size(), 12u);
    EXPECT_FALSE(aidForAtr("3b7a9400008065a20101013d72d641"));
    EXPECT_FALSE(aidForAtr("3B7A9400008065A20101013D72D6"));
    EXPECT_FALSE(aidForAtr(""));
}

}  // namespace
}  // namespace tavro::idcard::testing
