// The text rules every layer shares: UTF-8 reading, the JSON string form, the quoting of a text
// in a message and ASCII lower-casing.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/json_string.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tavro::util {
namespace {

// Each case pairs an input and start offset with the code point and byte count DecodeUtf8 must
// report. Every rejected case expects U+FFFD with size 1, so a reader skips exactly one bad byte
// and resumes at the next. For example, "\xE2\x82x" yields one replacement and the next read
// starts at "\x82".
TEST(Utf8, DecodesWellFormedAndRefusesEachBadByte) {
    struct Case {
        std::string_view in;
        std::size_t at;
        char32_t value;  // U+FFFD when invalid
        // Bytes consumed from the offset; it is 1 for every rejected input, however long the
        // broken sequence is.
        std::size_t size;
    };
    const Case cases[] = {
        {"a", 0, U'a', 1},
        {"\xC2\xA9", 0, 0xA9, 2},
        {"\xDF\xBF", 0, 0x7FF, 2},
        {"\xE0\xA0\x80", 0, 0x800, 3},
        {"\xE2\x82\xAC", 0, 0x20AC, 3},
        {"\xED\x9F\xBF", 0, 0xD7FF, 3},  // last below the surrogates
        {"\xEF\xBF\xBD", 0, 0xFFFD, 3},  // a real U+FFFD is valid
        {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
        {"x\xC3\xA9", 1, 0xE9, 2},
        {"\x80", 0, kReplacementChar, 1},              // lone continuation byte
        {"\xC0\xAF", 0, kReplacementChar, 1},          // overlong 2-byte
        {"\xC1\xBF", 0, kReplacementChar, 1},          // overlong 2-byte
        {"\xE0\x9F\xBF", 0, kReplacementChar, 1},      // overlong 3-byte
        {"\xF0\x8F\xBF\xBF", 0, kReplacementChar, 1},  // overlong 4-byte
        {"\xED\xA0\x80", 0, kReplacementChar, 1},      // surrogate
        {"\xF4\x90\x80\x80", 0, kReplacementChar, 1},  // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0, kReplacementChar, 1},
        {"\xFF", 0, kReplacementChar, 1},
        {"\xC2", 0, kReplacementChar, 1},  // cut at the end
        {"\xE2\x82", 0, kReplacementChar, 1},
        {"\xE2\x82x", 0, kReplacementChar, 1},  // continuation missing
        {"\xF0\x9F\x98", 0, kReplacementChar, 1},
    };
    for (const Case& c : cases) {
        // Many inputs are raw non-printable bytes, so the trace prints them escaped to show which
        // case failed.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
        const Utf8Rune r = DecodeUtf8(c.in, c.at);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.size, c.size);
        // A rejection is recognised by the pair of U+FFFD and size 1, because a real U+FFFD (EF BF
        // BD) is valid and read as 3 bytes.
        const bool valid = !(c.value == kReplacementChar && c.size == 1);  // a real U+FFFD is 3
        EXPECT_EQ(r.valid, valid);
        // EncodeUtf8 returns the count written into buf, whose 4 bytes hold the longest UTF-8
        // form. That many bytes must equal the slice just read; for example, 0x20AC writes E2 82
        // AC.
        if (r.valid) {  // writing the character gives back the bytes read
            char buf[4];
            EXPECT_EQ(std::string_view(buf, EncodeUtf8(r.value, buf)), c.in.substr(c.at, c.size));
        }
    }
}

TEST(JsonString, MinimalForTheLogHtmlSafeForTheWire) {
    struct Case {
        std::string_view in;
        std::string_view minimal;
        std::string_view htmlSafe;
    };
    const Case cases[] = {
        {"", R"("")", R"("")"},
        {"plain / text", R"("plain / text")", R"("plain / text")"},
        {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
        {std::string_view("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")",
         R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"\x7f", "\"\x7f\"", "\"\x7f\""},
        {"<a href='x'>&</a>", R"("<a href='x'>&</a>")",
         R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"\u2028|\u2029", "\"\u2028|\u2029\"", R"("\u2028|\u2029")"},
        {"Монгол ✓ 😀", "\"Монгол ✓ 😀\"", "\"Монгол ✓ 😀\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
        {"a\xFFz", R"("a\ufffdz")", R"("a\ufffdz")"},
        {"\xE2\x82x", R"("\ufffd\ufffdx")", R"("\ufffd\ufffdx")"},  // one per byte
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
        {"end\xE2\x82", R"("end\ufffd\ufffd")", R"("end\ufffd\ufffd")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
        // The leading "x" checks that AppendJsonString appends rather than replaces. The ASSERT
        // ends the test before substr(1) would compare a wrong prefix.
        std::string minimal = "x";  // appends to what is there
        AppendJsonString(minimal, c.in, JsonEscaping::Minimal);
        ASSERT_TRUE(minimal.starts_with('x'));
        EXPECT_EQ(std::string_view(minimal).substr(1), c.minimal);
        std::string htmlSafe;
        AppendJsonString(htmlSafe, c.in, JsonEscaping::HtmlSafe);
        EXPECT_EQ(htmlSafe, c.htmlSafe);
    }
}

// Quote wraps the text in double quotes, uses C escapes for the named controls and lowercase \xNN
// for other controls and for each invalid UTF-8 byte, and keeps valid multibyte characters. With a
// byte limit it adds ... after the closing quote only when input was cut; "abc" at limit 3 gets no
// marker.
TEST(Quote, EscapesWhatALineCannotShow) {
    // npos as maxBytes means the whole text is shown.
    constexpr std::size_t kAll = std::string_view::npos;
    struct Case {
        std::string_view in;
        std::size_t maxBytes;
        std::string_view want;
    };
    const Case cases[] = {
        {"", kAll, R"("")"},
        {"plain text", kAll, R"("plain text")"},
        {"a \"b\"\\c", kAll, R"("a \"b\"\\c")"},
        {"\a\b\f\n\r\t\v", kAll, R"("\a\b\f\n\r\t\v")"},
        {"https://example.org/a\nb", kAll, R"("https://example.org/a\nb")"},
        {std::string_view("\x00\x1b\x7f", 3), kAll, R"("\x00\x1b\x7f")"},
        {"Монгол 😀", kAll, "\"Монгол 😀\""},
        {"a\xFF"
         "b",
         kAll, R"("a\xffb")"},
        {"\xE2\x82", kAll, R"("\xe2\x82")"},
        {"\xED\xA0\x80", kAll, R"("\xed\xa0\x80")"},
        {"abcdef", 3, R"("abc"...)"},
        {"abc", 3, R"("abc")"},
        {"Мо", 1, R"("\xd0"...)"},  // a cut inside a character shows the byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(Quote(c.in, c.maxBytes), c.want);
    }
}

// Only A to Z change: '@' and '[' just around them, and every byte from 0x80 up, whether UTF-8 or
// Latin-1, stay as they are.
TEST(AsciiLower, OnlyAsciiLettersChange) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"HeLLo-World_09", "hello-world_09"},
        {"@AZ[`az{", "@az[`az{"},                  // the neighbours of the letters stay
        {"\xC3\x80\xC3\x89", "\xC3\x80\xC3\x89"},  // À É in UTF-8
        {"\xC0\xC9\xDE", "\xC0\xC9\xDE"},          // Latin-1 capitals as bytes
        {"EXAMPLE.ORG:443", "example.org:443"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(in)));
        EXPECT_EQ(AsciiLower(in), want);
        // The single-character overload must agree with the string one at each position; every
        // want has the same length as its input.
        for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(AsciiLower(in[i]), want[i]);
    }
}

// Only the first byte can change, and only when it is an ASCII capital, so "TLS handshake" becomes
// "tLS handshake" and a leading UTF-8 letter stays.
TEST(LowerFirst, OnlyTheFirstAsciiLetter) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Connection refused", "connection refused"},
        {"TLS handshake", "tLS handshake"},
        {"already lower", "already lower"},
        {"Ãtat", "Ãtat"},  // a UTF-8 capital stays
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(LowerFirst(in), want) << in;
}

}  // namespace
}  // namespace tavro::util
