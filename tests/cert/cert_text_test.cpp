/*
 * Tests the text forms computed from certificate DER: base64 wrapped in CR LF lines, the serial's
 * content octets in hex, notAfter as a GMT date with weekday, the subjectAltName extension as an
 * XML document, and XML content escaping. Certificates come from makeCert, and DerNode edits of
 * its output produce encodings OpenSSL would not write, such as an empty serial or a UTCTime
 * without seconds. Every test compares exact strings, so any change to an output format must be
 * mirrored here. Empty or undecodable input is expected to give an empty string from each text
 * function.
 */
#include "cert/cert_text.hpp"

#include <gtest/gtest.h>

#include "cert/cert_builder.hpp"

namespace tavro::cert {
namespace {

using testcert::Attr;
using testcert::Bytes;
using testcert::CertRecipe;
using testcert::DerNode;
using testcert::makeCert;
using testcert::tlv;

// A certificate with a fixed subject and the given DER as its subjectAltName value; every other
// recipe field keeps its default.
Bytes certWithSan(const Bytes& generalNames) {
    CertRecipe recipe;
    recipe.subject = {{"2.5.4.3", "Holder"}};
    recipe.san = generalNames;
    return makeCert(recipe);
}

// The lines of a CR LF text, each without its line end; fails when a line end is missing.
std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find("\r\n", pos);
        // A trailing fragment without CR LF is reported and dropped, so a text missing its final
        // line end both fails the test and loses that fragment.
        if (end == std::string::npos) {
            ADD_FAILURE() << "text does not end in CR LF: " << text;
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        // Skips both characters of the CR LF.
        pos = end + 2;
    }
    return lines;
}

// Sizes sit around 48 because 48 bytes encode to exactly 64 base64 characters: 47 gives one short
// line, 48 one full line, 49 a full line plus a 4-character padded line, and 96 two full lines.
TEST(CertificateText, LinesOf64WithCrLfAndNoEmptyLine) {
    for (std::size_t size : {1u, 2u, 3u, 47u, 48u, 49u, 96u, 100u}) {
        const Bytes der(size, 0xA5);
        const std::string text = certificateText(der);
        const auto lines = crlfLines(text);
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_FALSE(lines[i].empty()) << size;
            // Only the last line may be shorter than 64 characters; every earlier one must be
            // full.
            if (i + 1 < lines.size()) {
                EXPECT_EQ(lines[i].size(), 64u) << size;
            }
            EXPECT_LE(lines[i].size(), 64u) << size;
            joined += lines[i];
        }
        // Joining the lines must give back the unwrapped base64, so wrapping adds nothing but line
        // ends.
        EXPECT_EQ(joined, testcert::base64(der)) << size;
    }
    // Empty DER gives an empty text, not a lone CR LF.
    EXPECT_EQ(certificateText({}), "");
}

TEST(CertificateText, CertificateWhoseLengthIsAMultipleOf48) {
    // Ed25519 signatures have a fixed size, so each longer name adds one byte to the DER.
    Bytes der;
    // Lengthens the common name one character at a time and stops at the first DER length
    // divisible by 48.
    for (std::size_t n = 1; n <= 64; ++n) {
        CertRecipe recipe;
        recipe.key = testcert::KeyKind::Ed25519;
        recipe.subject = {{"2.5.4.3", std::string(n, 'x')}};
        der = makeCert(recipe);
        if (der.size() % 48 == 0) break;
    }
    // Without such a length the rest would only repeat the short-last-line case.
    ASSERT_EQ(der.size() % 48, 0u);
    const std::string text = certificateText(der);
    const auto lines = crlfLines(text);
    ASSERT_EQ(lines.size(), der.size() / 48);
    for (const auto& line : lines) EXPECT_EQ(line.size(), 64u);
    EXPECT_EQ(text.find('='), std::string::npos);
    // Each 48-byte group becomes 64 characters plus CR LF, 66 in all; for example 480 bytes give
    // 10 lines and 660 characters, with no '=' padding because nothing is left over.
    EXPECT_EQ(text.size(), der.size() / 48 * 66);
}

// The serial is printed as the INTEGER's content octets in upper-case hex, not as its value: a
// positive number with the top bit set keeps its 00 sign octet, and negatives appear in two's
// complement, so -1 is FF, -80 is 80, and -81 needs FF7F because 7F alone would be positive.
TEST(SerialText, ContentOctetsAsEncoded) {
    struct Case {
        std::string serialHex;
        std::string text;
    };
    const Case cases[] = {
        {"9A3F", "009A3F"},  // high bit set: the leading 00 stays
        {"7F", "7F"},
        {"0", "00"},
        {"-1", "FF"},
        {"-80", "80"},
        {"-81", "FF7F"},
        {"0102030405060708090A0B0C0D0E0F1011121314", "0102030405060708090A0B0C0D0E0F1011121314"},
    };
    for (const auto& c : cases) {
        CertRecipe recipe;
        recipe.serialHex = c.serialHex;
        EXPECT_EQ(serialText(makeCert(recipe)), c.text) << c.serialHex;
    }
}

// An INTEGER with no content octets is not valid DER; serialText is expected to print 00 for it
// rather than an empty string.
TEST(SerialText, IntegerWithoutContentOctets) {
    auto tree = DerNode::parse(makeCert({}));
    tree.at(testcert::kSerialPath).content.clear();
    EXPECT_EQ(serialText(tree.encode()), "00");
}

// Two-digit UTCTime years 50 to 99 are read as 19xx and 00 to 49 as 20xx, so 500101 is 1950 and
// 491231 is 2049; GeneralizedTime years are taken as written, up to 9999.
TEST(ValidToText, FromTheDigitsAsWritten) {
    struct Case {
        std::string notAfter;
        std::string text;
    };
    const Case cases[] = {
        {"99991231235959Z", "Fri, 31 Dec 9999 23:59:59 GMT"},
        {"500101000000Z", "Sun, 01 Jan 1950 00:00:00 GMT"},
        {"491231235959Z", "Fri, 31 Dec 2049 23:59:59 GMT"},
        {"291130235959Z", "Fri, 30 Nov 2029 23:59:59 GMT"},
        {"20290101000000Z", "Mon, 01 Jan 2029 00:00:00 GMT"},
    };
    for (const auto& c : cases) {
        CertRecipe recipe;
        recipe.notBefore = "20000101000000Z";
        recipe.notAfter = c.notAfter;
        EXPECT_EQ(validToText(makeCert(recipe)), c.text) << c.notAfter;
    }
}

// The notAfter element is rewritten after signing. A missing seconds field reads as 00, an offset
// or fraction is dropped without shifting the time, and an impossible date or a content too short
// gives an empty string.
TEST(ValidToText, RawTimeForms) {
    struct Case {
        std::uint8_t tag;
        std::string content;
        std::string text;
    };
    const Case cases[] = {
        {0x17, "2911302359Z", "Fri, 30 Nov 2029 23:59:00 GMT"},          // UTCTime without seconds
        {0x17, "291130235959+0800", "Fri, 30 Nov 2029 23:59:59 GMT"},    // offset ignored
        {0x18, "20291130235959.123Z", "Fri, 30 Nov 2029 23:59:59 GMT"},  // fraction ignored
        {0x17, "291330235959Z", ""},                                     // month 13
        {0x17, "290230000000Z", ""},                                     // 30 February
        {0x17, "29113023", ""},                                          // too short
    };
    for (const auto& c : cases) {
        // A fresh tree for each case, because the edit changes tag and content in place.
        auto tree = DerNode::parse(makeCert({}));
        auto& t = tree.at(testcert::kNotAfterPath);
        t.tag = c.tag;
        t.content.assign(c.content.begin(), c.content.end());
        EXPECT_EQ(validToText(tree.encode()), c.text) << c.content;
    }
}

// The whole document: XML declaration, root element, four spaces of indent per level and CR LF
// after every line; the otherName's UTF8String is escaped, and each directoryName attribute
// becomes an element named by its dotted OID.
TEST(SubjectAltNameText, SevenLineExample) {
    const Bytes san = testcert::generalNames({
        testcert::otherName("1.2.3", tlv(0x0C, "A&B")),
        testcert::directoryName({{"2.5.4.3", "Test", V_ASN1_PRINTABLESTRING}}),
    });
    EXPECT_EQ(subjectAltNameText(certWithSan(san)),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<SubjectAltName>\r\n"
              "    <name type=\"oid\" oid=\"1.2.3\">A&amp;B</name>\r\n"
              "    <directoryName>\r\n"
              "        <2.5.4.3>Test</2.5.4.3>\r\n"
              "    </directoryName>\r\n"
              "</SubjectAltName>\r\n");
}

// Each entry sits between a dNSName and an iPAddress, so the test also checks that neighbours are
// kept and that the iPAddress never appears.
TEST(SubjectAltNameText, Entries) {
    struct Case {
        const char* what;
        Bytes entry;
        std::string line;  // the entry's lines between the root tags
    };
    const std::string cyrillic = "Бат-Эрдэнэ Дорж";
    // otherName values that are not a text string give a self-closed element with the OID only; an
    // OCTET STRING is cut at its first zero byte; BMPString text is not shown. In a multi-valued
    // RDN only the first value is looked at, and when it is a BMPString the whole RDN is dropped
    // although its second value is UTF8.
    const Case cases[] = {
        {"otherName BMPString", testcert::otherName("1.2.3", tlv(0x1E, std::string("\0A", 2))),
         "    <name type=\"oid\" oid=\"1.2.3\"/>\r\n"},
        {"otherName SEQUENCE", testcert::otherName("1.2.3", tlv(0x30, tlv(0x0C, "x"))),
         "    <name type=\"oid\" oid=\"1.2.3\"/>\r\n"},
        {"otherName OCTET STRING cut at zero",
         testcert::otherName("1.3.6.1.4.1.311.20.2.3", tlv(0x04, std::string("ab\0cd", 5))),
         "    <name type=\"oid\" oid=\"1.3.6.1.4.1.311.20.2.3\">ab</name>\r\n"},
        {"otherName IA5String", testcert::otherName("1.2.3", tlv(0x16, "x<y>")),
         "    <name type=\"oid\" oid=\"1.2.3\">x&lt;y&gt;</name>\r\n"},
        {"rfc822Name", tlv(0x81, "a@example.mn"), "    <rfc822Name>a@example.mn</rfc822Name>\r\n"},
        {"dNSName", tlv(0x82, "example.mn"), "    <dnsName>example.mn</dnsName>\r\n"},
        {"URI", tlv(0x86, "https://example.mn/?a=1&b=2"),
         "    "
         "<uniformResourceIdentifier>https://example.mn/?a=1&amp;b=2</"
         "uniformResourceIdentifier>\r\n"},
        {"empty rfc822Name", tlv(0x81, ""), "    <rfc822Name/>\r\n"},
        {"directoryName Cyrillic",
         testcert::directoryName(
             {{"2.5.4.3", cyrillic}, {"2.5.4.6", "MN", V_ASN1_PRINTABLESTRING}}),
         "    <directoryName>\r\n        <2.5.4.3>" + cyrillic +
             "</2.5.4.3>\r\n        <2.5.4.6>MN</2.5.4.6>\r\n    </directoryName>\r\n"},
        {"directoryName without text RDNs",
         testcert::directoryName({{"2.5.4.3", std::string("\0A", 2), V_ASN1_BMPSTRING}}),
         "    <directoryName/>\r\n"},
        {"directoryName multi-valued RDN names its first",
         tlv(0xA4,
             tlv(0x30,
                 testcert::cat({tlv(0x31, testcert::cat({testcert::atv("2.5.4.5", 0x13, "1"),
                                                         testcert::atv("2.5.4.3", 0x0C, "B")})),
                                tlv(0x31, testcert::cat({testcert::atv("2.5.4.3", 0x1E,
                                                                       std::string("\0B", 2)),
                                                         testcert::atv("2.5.4.4", 0x0C, "C")}))}))),
         "    <directoryName>\r\n        <2.5.4.5>1</2.5.4.5>\r\n    </directoryName>\r\n"},
    };
    for (const auto& c : cases) {
        const Bytes san = testcert::generalNames(
            {tlv(0x82, "first.mn"), c.entry, tlv(0x87, Bytes{127, 0, 0, 1})});
        EXPECT_EQ(subjectAltNameText(certWithSan(san)),
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<SubjectAltName>\r\n    "
                  "<dnsName>first.mn</dnsName>\r\n" +
                      c.line + "</SubjectAltName>\r\n")
            << c.what;
    }
}

// No SAN gives an empty text; a SAN of only skipped kinds (iPAddress, registeredID, ediPartyName)
// gives the declaration and a self-closed root; any parse error in the value gives an empty text
// rather than a partial document.
TEST(SubjectAltNameText, EmptyAndMalformed) {
    const std::string onlySkipped =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<SubjectAltName/>\r\n";
    EXPECT_EQ(subjectAltNameText(makeCert({})), "");
    EXPECT_EQ(subjectAltNameText(certWithSan(
                  testcert::generalNames({tlv(0x87, Bytes{10, 0, 0, 1}), tlv(0x88, Bytes{0x2A}),
                                          tlv(0xA5, tlv(0xA1, tlv(0x0C, "x")))}))),
              onlySkipped);
    const Bytes malformed[] = {
        Bytes{0x30, 0x05, 0x82, 0x01},  // length beyond the value
        testcert::cat({testcert::generalNames({tlv(0x82, "a")}), Bytes{0x00}}),  // trailing byte
        testcert::generalNames({tlv(0xA0, testcert::oid("1.2.3"))}),  // otherName without its value
        testcert::generalNames({tlv(0x89, "x")}),                     // no such GeneralName
        Bytes{0x04, 0x01, 0x00},                                      // not a SEQUENCE
    };
    for (const auto& value : malformed) EXPECT_EQ(subjectAltNameText(certWithSan(value)), "");
}

// An ampersand that starts a well-formed decimal or hex character reference, with x in either
// case, is kept; every other & becomes &amp;, including one that starts a named entity. < and >
// are escaped, quotes and apostrophes are not.
TEST(EscapeXmlContent, CharacterReferencesStay) {
    const std::pair<std::string, std::string> cases[] = {
        {"A&B", "A&amp;B"},
        {"&#65;", "&#65;"},
        {"&amp;", "&amp;amp;"},
        {"&#x1F;", "&#x1F;"},
        {"&#X1f;", "&#X1f;"},
        {"&#;", "&amp;#;"},
        {"&#12", "&amp;#12"},
        {"&#xZ;", "&amp;#xZ;"},
        {"<a href='x'>\"", "&lt;a href='x'&gt;\""},
        {"&&#1;&", "&amp;&#1;&amp;"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escapeXmlContent(in), out) << in;
}

// Inputs that are not certificates: nothing, a lone tag, an indefinite-length SEQUENCE, a SEQUENCE
// holding only an INTEGER, and 0xFF bytes.
TEST(CertificateTexts, AnyBytesGiveEmptyTexts) {
    const Bytes inputs[] = {
        {}, {0x30}, {0x30, 0x80, 0x00, 0x00}, {0x30, 0x03, 0x02, 0x01, 0x01}, Bytes(64, 0xFF)};
    for (const auto& in : inputs) {
        EXPECT_EQ(serialText(in), "");
        EXPECT_EQ(validToText(in), "");
        EXPECT_EQ(subjectAltNameText(in), "");
    }
}

}  // namespace
}  // namespace tavro::cert
