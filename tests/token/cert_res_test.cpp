// The certificate record of one token certificate: decoding of the token's text and the fields
// the driver fills in after the subject parse.

#include "token/cert_res.hpp"

#include <openssl/rsa.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cert/cert_text.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "token/token_rig.hpp"

namespace tavro::tokentest {
namespace {

using ::testing::HasSubstr;

// The key is generated on the first call and kept for the whole process, so every certificate made
// by certWith carries the same key.
EVP_PKEY* testKey() {
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

// The serial is always "0A1B2C", so a test can expect that serial in the record whatever serial
// number attribute the subject holds.
rig::Bytes certWith(std::vector<std::pair<std::string, std::string>> subject) {
    rig::CertObject c;
    c.subject = std::move(subject);
    c.serialHex = "0A1B2C";
    return rig::makeCertificate(c, testKey());
}

TEST(TokenCertRes, FieldsOfARecord) {
    const auto der = certWith({{"CN", "Ann"}, {"serialNumber", "from subject"}, {"UID", "U-7"}});
    // Slot 3 and index 5 are not looked up anywhere: tokenCertRes copies them into the record as
    // given.
    auto res = tokenCertRes(kTypeTridium, 3, 5, cert::certificateText(der));
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->Type, kTypeTridium);
    EXPECT_EQ(res->Slot, 3);
    EXPECT_EQ(res->Index, 5);
    EXPECT_EQ(res->Serial, "0A1B2C");
    // The certificate's serial replaces the subject's serial number attribute.
    EXPECT_EQ(res->Certificate.SerialNumber, "0A1B2C");
    EXPECT_EQ(res->Certificate.CommonName, "Ann");
    // Cert64 is the base64 of the DER bytes themselves, not of the certificate text passed in.
    EXPECT_EQ(res->Cert64, b64(std::string(der.begin(), der.end())));
    EXPECT_TRUE(res->Active);
    EXPECT_TRUE(res->Subject.empty());
    EXPECT_GT(res->Certificate.NotValidAfter, res->Certificate.NotValidBefore);
    // The start of validity must be a filled-in time, not zero.
    EXPECT_GT(res->Certificate.NotValidBefore, 1700000000u);
}

// The value is kept as it stands, with no trimming (" ORG 1 " keeps its spaces). A value that is
// only blanks, tabs or a no-break space passes to the next source. The third source is never set
// on tokens, so two blank sources give an empty RegNum.
TEST(TokenCertRes, RegNumIsTheFirstNonBlankOfThree) {
    const std::string kOthername = "2.5.4.97";
    struct Case {
        std::vector<std::pair<std::string, std::string>> subject;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{{"CN", "a"}, {kOthername, " ORG 1 "}, {"UID", "U1"}}, " ORG 1 "},
        {{{"CN", "a"}, {kOthername, " \t "}, {"UID", "U1"}}, "U1"},
        {{{"CN", "a"}, {kOthername, "\xC2\xA0"}, {"UID", " U2"}},
         " U2"},                                                // a no-break space is blank
        {{{"CN", "a"}, {kOthername, " "}, {"UID", "  "}}, ""},  // the civil ID, never set on tokens
        {{{"CN", "a"}}, ""},
    };
    for (const auto& c : cases) {
        auto res = tokenCertRes(kTypeMonpass, 0, 0, cert::certificateText(certWith(c.subject)));
        ASSERT_TRUE(res.has_value()) << res.error().message;
        EXPECT_EQ(res->Certificate.RegNum, c.want);
    }
}

// Only the empty text has no underlying error detail; every other skip carries the decoder's error
// text as well as its message.
TEST(TokenCertRes, TextsThatAreSkipped) {
    const auto der = certWith({{"CN", "Ann"}});
    auto trailing = der;
    // A zero byte after the DER leaves a value that is more than one certificate, so the whole
    // text is refused.
    trailing.push_back(0);
    rig::CertObject binaryCn;
    binaryCn.subject = {{"O", "Org"}};
    binaryCn.binaryAttribute = "2.5.4.3";
    const auto badSubject = rig::makeCertificate(binaryCn, testKey());
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "certificate has no encoding"},
        {cert::certificateText(trailing), "skip unparsable certificate"},
        {"AAAA", "skip unparsable certificate"},
        {cert::certificateText(badSubject), "skip certificate with unreadable subject"},
    };
    for (const auto& c : cases) {
        auto res = tokenCertRes(kTypeTridium, 0, 0, c.text);
        ASSERT_FALSE(res.has_value()) << c.message;
        EXPECT_EQ(res.error().message, c.message);
        // error is empty exactly when the input text was empty, which is the no-encoding case.
        EXPECT_EQ(res.error().error.empty(), c.text.empty()) << c.message;
    }
}

// The PEM block is itself base64-encoded, so tokenCertRes must decode the text, find the block
// inside it and decode that. Cert64 keeps the outer text as it was given.
TEST(TokenCertRes, PemBlockInsideTheText) {
    const auto der = certWith({{"CN", "Pem"}});
    const std::string pem = "-----BEGIN CERTIFICATE-----\n" + cert::certificateText(der) +
                            "-----END CERTIFICATE-----\n";
    auto res = tokenCertRes(kTypeTridium, 0, 0, b64(pem));
    ASSERT_TRUE(res.has_value()) << res.error().message << " " << res.error().error;
    EXPECT_EQ(res->Certificate.CommonName, "Pem");
    EXPECT_EQ(res->Cert64, b64(pem));
}

}  // namespace
}  // namespace tavro::tokentest
