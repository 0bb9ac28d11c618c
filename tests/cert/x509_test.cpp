/*
 * Tests the certificate decoder and the readers built on it. decodeDer must accept exactly one
 * strictly DER-encoded certificate and return its bytes along with the parsed handle. The readers
 * then give validity times in seconds, the serial in hex, name attributes and e-mail addresses.
 * Certificates come from the test builder: makeCert builds one from a CertRecipe, and DerNode
 * parses it, lets a test alter the node at an index path, and re-encodes it. Each case therefore
 * changes one thing in an otherwise valid certificate.
 */
#include "cert/x509.hpp"

#include <gtest/gtest.h>

#include "cert/cert_builder.hpp"
#include "cert/cert_text.hpp"

namespace tavro::cert {
namespace {

using testcert::Bytes;
using testcert::CertRecipe;
using testcert::DerNode;
using testcert::makeCert;
using testcert::tlv;

// Records a non-fatal failure with the decoder's message and returns null, so each caller still
// needs its own ASSERT before dereferencing.
X509Ptr decodeOrFail(const Bytes& der) {
    auto d = decodeDer(der);
    EXPECT_TRUE(d.has_value()) << d.error();
    return d ? std::move(d->x509) : nullptr;
}

TEST(DecodeDer, ExactlyOneCertificate) {
    const Bytes der = makeCert({});
    auto ok = decodeDer(der);
    ASSERT_TRUE(ok.has_value());
    // The decoded result keeps the exact input bytes.
    EXPECT_EQ(ok->der, der);

    // The inputs are: nothing, an empty SEQUENCE, the certificate cut by one byte, the certificate
    // with one trailing byte, and 200 bytes that are all SEQUENCE tags. Each must fail with a
    // non-empty message.
    const Bytes bad[] = {{},
                         {0x30, 0x00},
                         Bytes(der.begin(), der.end() - 1),
                         testcert::cat({der, Bytes{0x00}}),
                         Bytes(200, 0x30)};
    for (const auto& b : bad) {
        auto d = decodeDer(b);
        ASSERT_FALSE(d.has_value()) << b.size();
        EXPECT_NE(d.error(), "");
    }
}

// OpenSSL takes BER framing that the certificate texts refuse; such a certificate would decode and
// then have no serial, end-date or name text. It must not decode at all.
TEST(DecodeDer, BerFramingAtAnyDepthIsRefused) {
    CertRecipe recipe;
    recipe.subject = {{"2.5.4.3", "Ann"}};
    recipe.san = testcert::generalNames({tlv(0x81, "ann@example.mn")});
    const Bytes der = makeCert(recipe);
    ASSERT_TRUE(decodeDer(der).has_value());
    EXPECT_FALSE(serialText(der).empty());
    EXPECT_FALSE(validToText(der).empty());
    EXPECT_FALSE(subjectAltNameText(der).empty());

    // The index path picks a node from the root, and lengthOctets re-frames that node's length
    // with that many octets. This is a framing the texts refuse.
    struct Case {
        const char* what;
        std::vector<std::size_t> path;
        std::size_t lengthOctets;
    };
    const Case cases[] = {
        {"certificate", {}, 3},
        {"to-be-signed part", {0}, 3},
        {"version", {0, 0}, 1},
        {"serial", testcert::kSerialPath, 1},
        {"issuer", {0, 3}, 2},
        {"validity end", testcert::kNotAfterPath, 1},
        {"subject attribute", {0, 5, 0, 0}, 1},
        {"extension list", {0, 7, 0}, 4},
        {"one extension", {0, 7, 0, 0}, 1},
        {"signature algorithm", testcert::kSignatureAlgorithmPath, 1},
        {"signature value", {2}, 2},
    };
    // Each case starts again from the unaltered tree, so exactly one node differs from the valid
    // certificate.
    for (const Case& c : cases) {
        auto tree = DerNode::parse(der);
        tree.at(c.path).lengthOctets = c.lengthOctets;
        const auto d = decodeDer(tree.encode());
        EXPECT_FALSE(d.has_value()) << c.what;
        if (!d) {
            EXPECT_EQ(d.error(), "certificate decoding failed: not DER") << c.what;
        }
    }

    // The indefinite form, closed by two zero bytes.
    const Bytes inner(der.begin() + 4, der.end());
    // 0x82 means the outer length takes two octets after the tag, so the contents begin at offset
    // 4.
    ASSERT_EQ(der[1], 0x82);
    // 0x30 0x80 opens a SEQUENCE of indefinite length, and the two zero bytes close it.
    const auto indefinite = decodeDer(testcert::cat({Bytes{0x30, 0x80}, inner, Bytes{0x00, 0x00}}));
    EXPECT_FALSE(indefinite.has_value());
}

// Covers the 13-character UTCTime and the 15-character GeneralizedTime. Under the UTCTime rule,
// year 50 reads as 1950 (a negative count) and year 49 as 2049.
TEST(ValiditySeconds, BothTimeForms) {
    struct Case {
        std::string notAfter;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {"99991231235959Z", 253402300799},
        {"500101000000Z", -631152000},
        {"491231235959Z", 2524607999},
        {"20291130155959Z", 1890748799},
    };
    for (const auto& c : cases) {
        CertRecipe recipe;
        recipe.notBefore = "500101000000Z";
        recipe.notAfter = c.notAfter;
        auto x = decodeOrFail(makeCert(recipe));
        ASSERT_TRUE(x);
        EXPECT_EQ(notAfterSeconds(*x), c.seconds) << c.notAfter;
        EXPECT_EQ(notBeforeSeconds(*x), -631152000);
    }
}

// Only the end date changes, to month 13, so the failure comes from the time reader alone.
TEST(ValiditySeconds, InvalidTime) {
    auto tree = DerNode::parse(makeCert({}));
    auto& t = tree.at(testcert::kNotAfterPath);
    t.content.assign({'2', '9', '1', '3', '3', '0', '0', '0', '0', '0', '0', '0', 'Z'});
    // The decoder keeps times as text; the month 13 shows only when the time is read.
    auto d = decodeDer(tree.encode());
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(notAfterSeconds(*d->x509).has_value());
}

// Leading zero digits are dropped, a lone zero stays "0", and a negative serial keeps its sign.
// The second argument selects upper or lower case.
TEST(SerialNumberHex, WithoutLeadingZeros) {
    const std::pair<std::string, std::string> cases[] = {
        {"9A3F", "9A3F"}, {"00001A2B3C", "1A2B3C"}, {"0", "0"}, {"-1A", "-1A"}, {"FF", "FF"}};
    for (const auto& [serial, upper] : cases) {
        CertRecipe recipe;
        recipe.serialHex = serial;
        auto x = decodeOrFail(makeCert(recipe));
        ASSERT_TRUE(x);
        EXPECT_EQ(serialNumberHex(*x, true), upper);
        std::string lower = upper;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(serialNumberHex(*x, false), lower);
    }
}

// Repeated attribute types stay in order and all of them are kept. ValueDer includes the tag: 0x1E
// is a BMPString and 0x0C is a UTF8String. The BMP value reads back as UTF-8 text.
TEST(Names, AttributesValuesAndCommonName) {
    CertRecipe recipe;
    recipe.subject = {{"2.5.4.3", "first"},
                      {"2.5.4.11", "u1"},
                      {"2.5.4.3", std::string("\x04\x11", 2), V_ASN1_BMPSTRING},
                      {"2.5.4.11", "u2"}};
    auto x = decodeOrFail(makeCert(recipe));
    ASSERT_TRUE(x);
    const X509_NAME* subject = X509_get_subject_name(x.get());
    const auto attrs = nameAttributes(subject);
    ASSERT_EQ(attrs.size(), 4u);
    EXPECT_EQ(attrs[2].Type, "2.5.4.3");
    EXPECT_EQ(attrs[2].Value, "Б");
    EXPECT_EQ(attrs[2].ValueDer, (Bytes{0x1E, 0x02, 0x04, 0x11}));
    EXPECT_EQ(attrs[1].ValueDer, (Bytes{0x0C, 0x02, 'u', '1'}));
    EXPECT_EQ(nameValues(subject, "2.5.4.11"), (std::vector<std::string>{"u1", "u2"}));
    // The common name is the last CN, "Б" at index 2, not "first". A name without a CN gives an
    // empty string.
    EXPECT_EQ(commonName(subject), "Б");
    EXPECT_EQ(commonName(X509_get_issuer_name(decodeOrFail(makeCert({})).get())), "");
}

// Only rfc822Name entries (tag 0x81) are returned, in their order. The dNSName (0x82) is skipped,
// and a certificate with no alternative names gives an empty list.
TEST(EmailAddresses, Rfc822NamesInOrder) {
    CertRecipe recipe;
    recipe.san =
        testcert::generalNames({tlv(0x81, "a@x.mn"), tlv(0x82, "x.mn"), tlv(0x81, "b@x.mn")});
    auto x = decodeOrFail(makeCert(recipe));
    ASSERT_TRUE(x);
    EXPECT_EQ(emailAddresses(*x), (std::vector<std::string>{"a@x.mn", "b@x.mn"}));
    EXPECT_TRUE(emailAddresses(*decodeOrFail(makeCert({}))).empty());
}

}  // namespace
}  // namespace tavro::cert
