/*
 * Tests certSections, which turns a CertRes record and its base64 certificate into titled sections
 * of labelled rows, and the helpers it builds on: field trimming and filtering, Cert64 parsing,
 * names of signature and key algorithms, key usage texts, one-line distinguished names,
 * colon-separated hex and local time text. Record values take precedence over values decoded from
 * the certificate, and rows or sections that end up empty are left out. Tests that print times use
 * TzFixture, which sets the TZ environment variable to a known zone and removes it again
 * afterwards.
 */
#include "cert/details.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "cert/cert_builder.hpp"

namespace tavro::cert {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;
using testcert::Attr;
using testcert::Bytes;
using testcert::CertRecipe;
using testcert::DerNode;
using testcert::KeyKind;
using testcert::makeCert;
using testcert::tlv;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Time rows follow the process time zone; setting TZ and calling tzset makes local conversions use
// the named zone. TZ is process-wide, so TearDown unsets it to return later tests to the default
// zone.
class TzFixture : public ::testing::Test {
  protected:
    void SetUp() override { setTz("Asia/Ulaanbaatar"); }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    static void setTz(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
};

// Expected fingerprint in the form hexColons gives, upper-case pairs joined by colons, computed on
// its own with EVP_Digest over the whole DER.
std::string hexColonsOf(const EVP_MD* md, const Bytes& der) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(der.data(), der.size(), out, &n, md, nullptr);
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", out[i]);
        s += b;
    }
    return s;
}

// Decodes the DER and records a test failure, with the error text, when decoding fails.
DecodedCert decoded(const Bytes& der) {
    auto d = decodeDer(der);
    EXPECT_TRUE(d.has_value()) << d.error();
    return std::move(*d);
}

// A subject with two OU values and a SAN holding two email addresses around a DNS name, so the
// tests can check how repeated values are joined.
CertRecipe typicalRecipe() {
    CertRecipe recipe;
    recipe.subject = {{"2.5.4.6", "MN", V_ASN1_PRINTABLESTRING},
                      {"2.5.4.10", "Org"},
                      {"2.5.4.11", "Unit1"},
                      {"2.5.4.11", "Unit2"},
                      {"2.5.4.3", "Дорж Бат"}};
    recipe.issuer = {{"2.5.4.6", "MN", V_ASN1_PRINTABLESTRING},
                     {"2.5.4.10", "Issuer Org"},
                     {"2.5.4.11", "CA Unit"},
                     {"2.5.4.3", "Test CA"}};
    recipe.serialHex = "1A2B3C";
    recipe.san =
        testcert::generalNames({tlv(0x81, "a@x.mn"), tlv(0x82, "x.mn"), tlv(0x81, "b@x.mn")});
    recipe.keyUsage = "digitalSignature,nonRepudiation";
    recipe.extKeyUsage = "clientAuth,emailProtection";
    return recipe;
}

// The owner row joins the record's surname and given name with the SAN email addresses in order,
// leaving out the DNS name. Times show in the fixture's +08:00 zone, so 1704067200 (2024-01-01
// 00:00 UTC) reads 08:00 and 1890777599 reads the next morning. The serial row uses the record's
// 0A1B rather than the certificate's, and the purpose row puts key usage texts before extended
// ones.
TEST_F(TzFixture, SectionsOfATypicalCertificate) {
    const Bytes der = makeCert(typicalRecipe());
    CertRes r;
    r.Serial = "0A1B";
    r.Cert64 = testcert::base64(der);
    r.Certificate.Surname = "Дорж";
    r.Certificate.Givenname = "Бат";
    r.Certificate.RegNum = "АБ12345678";
    r.Certificate.OrganizationName = "Org";
    r.Certificate.Locality = "Улаанбаатар";
    r.Certificate.NotValidBefore = 1704067200;
    r.Certificate.NotValidAfter = 1890777599;

    const auto sections = certSections(r, sys_seconds{seconds{1741914307}});
    const std::vector<certSection> want{
        {"Ерөнхий",
         {{"Эзэмшигч", "Дорж Бат <a@x.mn, b@x.mn>"},
          {"Нэгж", "Unit1, Unit2"},
          {"Олгогч", "Test CA"},
          {"Олгогчийн нэгж", "CA Unit"},
          {"Хүчинтэй эхлэх", "2024-01-01 08:00:00 +08:00"},
          {"Дуусах", "2029-12-01 07:59:59 +08:00"},
          {"Төлөв", "2029-12-01 хүртэл хүчинтэй"},
          {"Зориулалт",
           "Тоон гарын үсэг, Няцаалтгүй байдал, Клиент баталгаажуулалт, Имэйл хамгаалалт"}}},
        {"Эзэмшигчийн мэдээлэл",
         {{"Регистр", "АБ12345678"},
          {"Байгууллага", "Org"},
          {"Хот / аймаг", "Улаанбаатар"},
          {"Улс", "MN"}}},
        {"Техникийн мэдээлэл",
         {{"Serial", "0A1B"},
          {"Түлхүүр", "ECDSA P-256"},
          {"Гарын үсгийн алгоритм", "ECDSA-SHA256"},
          {"Олгогч (DN)", "CN=Test CA,OU=CA Unit,O=Issuer Org,C=MN"},
          {"SHA-256", hexColonsOf(EVP_sha256(), der)},
          {"SHA-1", hexColonsOf(EVP_sha1(), der)}}},
    };
    EXPECT_EQ(sections, want);
}

// CertEmail replaces the SAN addresses, CommonName stands in for the missing surname and given
// name, and Country replaces the certificate's C; the holder section has no organization row, as
// the record leaves it empty.
TEST_F(TzFixture, RecordValuesWinOverTheCertificate) {
    CertRes r;
    r.Cert64 = testcert::base64(makeCert(typicalRecipe()));
    r.Certificate.CertEmail = "cert@x.mn";
    r.Certificate.Country = "Монгол";
    r.Certificate.CommonName = "Бат";
    const auto sections = certSections(r, sys_seconds{});
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].Fields[0], (certField{"Эзэмшигч", "Бат <cert@x.mn>"}));
    EXPECT_THAT(sections[1].Fields, ElementsAre(certField{"Улс", "Монгол"}));
    // Without the record's serial, the certificate's in upper case without leading zeros.
    EXPECT_EQ(sections[2].Fields[0], (certField{"Serial", "1A2B3C"}));
}

// For each Cert64 that does not decode (empty, bad characters, base64 of non-certificate bytes, an
// empty SEQUENCE) the rows built from record fields remain and all certificate rows vanish; the
// record's Subject fills the issuer row.
TEST_F(TzFixture, UndecodableCertificateKeepsTheRecordRows) {
    for (const std::string& cert64 :
         std::vector<std::string>{"", "not base64!", "AAAA", testcert::base64(Bytes{0x30, 0x00})}) {
        CertRes r;
        r.Cert64 = cert64;
        r.Subject = "Issuer CN";
        r.Serial = "0A";
        r.Certificate.Email = "a@x.mn";
        r.Certificate.Surname = "Дорж";
        r.Certificate.State = "Төв";
        r.Certificate.NotValidAfter = 1890777599;
        const auto sections = certSections(r, sys_seconds{seconds{1741914307}});
        const std::vector<certSection> want{
            {"Ерөнхий",
             {{"Эзэмшигч", "Дорж <a@x.mn>"},
              {"Олгогч", "Issuer CN"},
              {"Дуусах", "2029-12-01 07:59:59 +08:00"},
              {"Төлөв", "2029-12-01 хүртэл хүчинтэй"}}},
            {"Эзэмшигчийн мэдээлэл", {{"Хот / аймаг", "Төв"}}},
            {"Техникийн мэдээлэл", {{"Serial", "0A"}}},
        };
        EXPECT_EQ(sections, want) << cert64;
    }
}

// The certificate's CN alone gives no owner row, an issuer without CN leaves a single issuer-side
// row, and zero validity times give no date or status rows; the holder section has no rows and is
// dropped, while the technical section remains.
TEST_F(TzFixture, EmptySectionsAndRowsAreLeftOut) {
    CertRecipe recipe;
    recipe.subject = {{"2.5.4.3", "Holder"}};
    recipe.issuer = {{"2.5.4.10", "Issuer Org"}};  // no common name
    CertRes r;
    r.Cert64 = testcert::base64(makeCert(recipe));
    r.Certificate.NotValidBefore = 0;
    r.Certificate.NotValidAfter = 0;
    const auto sections = certSections(r, sys_seconds{});
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].Title, "Ерөнхий");
    EXPECT_THAT(sections[0].Fields, ElementsAre(Field(&certField::Label, "Олгогчийн нэгж")));
    EXPECT_EQ(sections[1].Title, "Техникийн мэдээлэл");

    // A default record has no certificate and no values, so no section at all.
    CertRes empty;
    EXPECT_THAT(certSections(empty, sys_seconds{}), IsEmpty());
}

// Locality and State are joined with a space when both are set, either stands alone, and neither
// gives no row; with no certificate a single section holds the title row and the city row.
TEST_F(TzFixture, CityJoinsLocalityAndState) {
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"Улаанбаатар", ""}, "Улаанбаатар"},
        {{"", "Төв"}, "Төв"},
        {{"Зуунмод", "Төв"}, "Зуунмод Төв"},
        {{"", ""}, ""}};
    for (const auto& [in, city] : cases) {
        CertRes r;
        r.Certificate.Locality = in.first;
        r.Certificate.State = in.second;
        r.Certificate.Title = "Захирал";
        const auto sections = certSections(r, sys_seconds{});
        ASSERT_EQ(sections.size(), 1u);
        std::vector<certField> want{{"Албан тушаал", "Захирал"}};
        if (!city.empty()) want.push_back({"Хот / аймаг", city});
        EXPECT_EQ(sections[0].Fields, want);
    }
}

// Arguments alternate label and value; values are trimmed of whitespace including no-break and
// ideographic spaces, pairs with an empty value are dropped, and a trailing label without a value
// is ignored.
TEST(Fields, PairsTrimmedAndEmptyDropped) {
    EXPECT_EQ(fields({"a", " 1 ", "b", "", "c", " \t\n", "d", "x y", "e"}),
              (std::vector<certField>{{"a", "1"}, {"d", "x y"}}));
    EXPECT_THAT(fields(std::initializer_list<std::string>{}), IsEmpty());
    EXPECT_EQ(fields({"a", "\u00a0v\u3000"}), (std::vector<certField>{{"a", "v"}}));
}

// nonEmpty drops only strings that are exactly empty, so a space survives; firstNonEmpty likewise
// counts a space as a value and gives an empty string when all are empty.
TEST(NonEmpty, KeepsOrderWithoutTrimming) {
    const std::vector<std::string> in{"", " ", "a", "", "b"};
    EXPECT_EQ(nonEmpty(in), (std::vector<std::string>{" ", "a", "b"}));
    EXPECT_EQ(firstNonEmpty({"", "", "x", "y"}), "x");
    EXPECT_EQ(firstNonEmpty({"", ""}), "");
    EXPECT_EQ(firstNonEmpty({" ", "x"}), " ");
}

// Cert64 is accepted as plain base64, with surrounding whitespace, wrapped in CR LF lines, or as
// base64 of a whole PEM text; each form must yield the identical DER.
TEST(ParseCert, Cert64Forms) {
    const Bytes der = makeCert({});
    const std::string b64 = testcert::base64(der);
    std::string wrapped;
    for (std::size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\r\n";
    const std::string pem =
        "-----BEGIN CERTIFICATE-----\n" + wrapped + "-----END CERTIFICATE-----\n";
    const std::string pemB64 = testcert::base64(Bytes(pem.begin(), pem.end()));

    for (const std::string& cert64 :
         std::vector<std::string>{b64, " \n" + b64 + "\t ", wrapped, pemB64}) {
        CertRes r;
        r.Cert64 = cert64;
        const auto d = parseCert(r);
        ASSERT_TRUE(d.has_value()) << d.error();
        EXPECT_EQ(d->der, der);
    }

    struct Bad {
        std::string cert64;
        std::string error;  // expected text, or empty for any
    };
    // Whitespace alone counts as empty; missing padding, invalid characters, non-certificate bytes
    // and a byte after the certificate are all rejected, with a message of any wording.
    const Bad bad[] = {
        {"", "empty certificate"},
        {"   ", "empty certificate"},
        {b64.substr(0, b64.size() - 1), ""},  // padding removed
        {"@@@@", ""},
        {testcert::base64(Bytes{1, 2, 3}), ""},
        {testcert::base64(testcert::cat({der, Bytes{0}})), ""},  // trailing byte
    };
    for (const auto& b : bad) {
        CertRes r;
        r.Cert64 = b.cert64;
        const auto d = parseCert(r);
        ASSERT_FALSE(d.has_value()) << b.cert64;
        EXPECT_FALSE(d.error().empty());
        if (!b.error.empty()) {
            EXPECT_EQ(d.error(), b.error);
        }
    }
}

// Replaces the outer signature algorithm identifier.
Bytes withSignatureAlgorithm(const Bytes& der, const Bytes& algorithmIdentifier) {
    // Only the outer identifier is replaced; the signature value is left as it was and the inner
    // algorithm in the TBS part is not touched.
    auto tree = DerNode::parse(der);
    tree.at(testcert::kSignatureAlgorithmPath) = DerNode::parse(algorithmIdentifier);
    return tree.encode();
}

// Names come from the algorithm OpenSSL writes for each key and digest; RSA with SHA-224 has no
// name and gives the string 0, the same as an unknown algorithm.
TEST(SignatureAlgorithmText, SignedCertificates) {
    struct Case {
        KeyKind key;
        std::string digest;
        bool pss;
        std::string name;
    };
    const Case cases[] = {
        {KeyKind::Rsa2048, "MD5", false, "MD5-RSA"},
        {KeyKind::Rsa2048, "SHA1", false, "SHA1-RSA"},
        {KeyKind::Rsa2048, "SHA256", false, "SHA256-RSA"},
        {KeyKind::Rsa2048, "SHA384", false, "SHA384-RSA"},
        {KeyKind::Rsa2048, "SHA512", false, "SHA512-RSA"},
        {KeyKind::Rsa2048, "SHA256", true, "SHA256-RSAPSS"},
        {KeyKind::Rsa2048, "SHA384", true, "SHA384-RSAPSS"},
        {KeyKind::Rsa2048, "SHA512", true, "SHA512-RSAPSS"},
        {KeyKind::Rsa2048, "SHA224", false, "0"},
        {KeyKind::EcP256, "SHA1", false, "ECDSA-SHA1"},
        {KeyKind::EcP256, "SHA256", false, "ECDSA-SHA256"},
        {KeyKind::EcP384, "SHA384", false, "ECDSA-SHA384"},
        {KeyKind::EcP521, "SHA512", false, "ECDSA-SHA512"},
        {KeyKind::Ed25519, "", false, "Ed25519"},
    };
    for (const auto& c : cases) {
        CertRecipe recipe;
        recipe.key = c.key;
        recipe.digest = c.digest;
        recipe.pss = c.pss;
        EXPECT_EQ(signatureAlgorithmText(*decoded(makeCert(recipe)).x509), c.name)
            << c.name << " " << c.digest;
    }
}

// Identifiers makeCert cannot sign with are injected directly. RSA-PSS without parameters gives 0,
// since the name is taken from the hash in its parameters.
TEST(SignatureAlgorithmText, ByIdentifier) {
    const Bytes base = makeCert({});
    const std::pair<std::string, std::string> cases[] = {
        {"1.3.14.3.2.29", "SHA1-RSA"},
        {"1.2.840.10040.4.3", "DSA-SHA1"},
        {"2.16.840.1.101.3.4.3.2", "DSA-SHA256"},
        {"2.16.840.1.101.3.4.3.17", "ML-DSA-44"},
        {"2.16.840.1.101.3.4.3.18", "ML-DSA-65"},
        {"2.16.840.1.101.3.4.3.19", "ML-DSA-87"},
        {"1.2.3.4", "0"},
        {"1.2.840.113549.1.1.10", "0"},  // PSS without parameters
    };
    for (const auto& [oid, name] : cases) {
        const Bytes der = withSignatureAlgorithm(base, tlv(0x30, testcert::oid(oid)));
        EXPECT_EQ(signatureAlgorithmText(*decoded(der).x509), name) << oid;
    }

    // PSS parameters outside the three usual sets: salt 20 with SHA-256, MGF1 over another hash.
    const auto hashAlg = [](std::string_view oid) {
        return tlv(0x30, testcert::cat({testcert::oid(oid), Bytes{0x05, 0x00}}));
    };
    // RSASSA-PSS parameters: [0] the hash, [1] MGF1 over a hash, [2] the salt length as a one-byte
    // INTEGER, with the trailer field left out.
    const auto pss = [&](std::string_view hash, std::string_view mgfHash, int salt) {
        return tlv(
            0x30,
            testcert::cat(
                {testcert::oid("1.2.840.113549.1.1.10"),
                 tlv(0x30,
                     testcert::cat(
                         {tlv(0xA0, hashAlg(hash)),
                          tlv(0xA1, tlv(0x30, testcert::cat({testcert::oid("1.2.840.113549.1.1.8"),
                                                             hashAlg(mgfHash)}))),
                          tlv(0xA2, tlv(0x02, Bytes{static_cast<std::uint8_t>(salt)}))}))}));
    };
    const std::string sha256 = "2.16.840.1.101.3.4.2.1";
    const std::string sha384 = "2.16.840.1.101.3.4.2.2";
    // Only SHA-256 with MGF1 over SHA-256 and a 32-byte salt is named; a 20-byte salt or MGF1 over
    // SHA-384 gives 0.
    EXPECT_EQ(signatureAlgorithmText(
                  *decoded(withSignatureAlgorithm(base, pss(sha256, sha256, 32))).x509),
              "SHA256-RSAPSS");
    EXPECT_EQ(signatureAlgorithmText(
                  *decoded(withSignatureAlgorithm(base, pss(sha256, sha256, 20))).x509),
              "0");
    EXPECT_EQ(signatureAlgorithmText(
                  *decoded(withSignatureAlgorithm(base, pss(sha256, sha384, 32))).x509),
              "0");
}

// RSA is named by its bit size, EC keys by curve and Ed25519 by name.
TEST(PublicKeyText, Keys) {
    const std::pair<KeyKind, std::string> cases[] = {
        {KeyKind::Rsa2048, "RSA 2048 bit"}, {KeyKind::EcP224, "ECDSA P-224"},
        {KeyKind::EcP256, "ECDSA P-256"},   {KeyKind::EcP384, "ECDSA P-384"},
        {KeyKind::EcP521, "ECDSA P-521"},   {KeyKind::Ed25519, "Ed25519"},
    };
    for (const auto& [key, text] : cases) {
        CertRecipe recipe;
        recipe.key = key;
        EXPECT_EQ(publicKeyText(*decoded(makeCert(recipe)).x509), text);
    }
    // Keys OpenSSL may not decode are named by their algorithm identifier.
    const std::pair<std::string, std::string> byOid[] = {
        {"1.2.840.10040.4.1", "DSA"},
        {"2.16.840.1.101.3.4.3.17", "ML-DSA"},
        {"2.16.840.1.101.3.4.3.18", "ML-DSA"},
        {"2.16.840.1.101.3.4.3.19", "ML-DSA"},
        {"1.3.101.110", "0"},
        {"1.2.3.4", "0"},
    };
    // Only the algorithm identifier changes, so the key bits remain those of the default P-256
    // key; decoding must still succeed for publicKeyText to be reached, and X25519 and unknown
    // identifiers give 0.
    for (const auto& [oid, text] : byOid) {
        auto tree = DerNode::parse(makeCert({}));
        tree.at(testcert::kSpkiAlgorithmPath) = DerNode::parse(tlv(0x30, testcert::oid(oid)));
        EXPECT_EQ(publicKeyText(*decoded(tree.encode()).x509), text) << oid;
    }
}

// Texts follow bit order (digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment,
// keyAgreement, keyCertSign, cRLSign) whatever order the flags are combined in; 0x1FF sets all
// nine bits but encipherOnly and decipherOnly have no text.
TEST(KeyUsageText, BitsInOrder) {
    EXPECT_EQ(keyUsageText(0), "");
    EXPECT_EQ(keyUsageText(KeyUsageCRLSign | KeyUsageDigitalSignature),
              "Тоон гарын үсэг, CRL баталгаажуулах");
    EXPECT_EQ(
        keyUsageText(0x1FF),
        "Тоон гарын үсэг, Няцаалтгүй байдал, Түлхүүр шифрлэх, Өгөгдөл шифрлэх, Түлхүүр тохиролцох, "
        "Гэрчилгээ баталгаажуулах, CRL баталгаажуулах");
    EXPECT_EQ(keyUsageText(KeyUsageEncipherOnly | KeyUsageDecipherOnly), "");

    CertRecipe recipe;
    recipe.keyUsage = "keyCertSign,cRLSign,decipherOnly";
    // keyUsageBits still reports decipherOnly although it has no text, and 0 when the extension is
    // absent.
    EXPECT_EQ(keyUsageBits(*decoded(makeCert(recipe)).x509),
              KeyUsageCertSign | KeyUsageCRLSign | KeyUsageDecipherOnly);
    EXPECT_EQ(keyUsageBits(*decoded(makeCert({})).x509), 0u);
}

// extKeyUsages keeps all seven entries, including ones without a text; extKeyUsageText names only
// the known usages, in certificate order, skipping 1.3.6.1.5.5.7.3.5 and 1.2.3.4.
TEST(ExtKeyUsageText, KnownUsagesInCertificateOrder) {
    CertRecipe recipe;
    recipe.extKeyUsage =
        "OCSPSigning,1.3.6.1.5.5.7.3.5,timeStamping,anyExtendedKeyUsage,serverAuth,codeSigning,1.2."
        "3.4";
    const auto usages = extKeyUsages(*decoded(makeCert(recipe)).x509);
    EXPECT_EQ(usages.size(), 7u);
    EXPECT_EQ(extKeyUsageText(usages),
              "OCSP, Цагийн тэмдэг, Бүх зориулалт, Сервер баталгаажуулалт, Код гарын үсэглэх");
    EXPECT_EQ(extKeyUsageText({}), "");
}

TEST(DistinguishedNameText, OrderAndEscaping) {
    CertRecipe recipe;
    recipe.subject = {{"2.5.4.3", "Holder"}};
    recipe.issuer = {
        {"2.5.4.6", "MN", V_ASN1_PRINTABLESTRING},
        {"1.2.840.113549.1.9.1", "ca@x.mn", V_ASN1_IA5STRING},
        {"2.5.4.8", "Төв"},
        {"2.5.4.7", "Зуунмод"},
        {"2.5.4.10", "Org, Inc"},
        {"2.5.4.11", "a+b"},
        {"2.5.4.11", "#2"},
        {"2.5.4.3", " CA;1 "},
        {"2.5.4.5", "123"},
        {"2.5.4.20", "99", V_ASN1_PRINTABLESTRING},
        {"2.5.4.9", "St <1>"},
        {"2.5.4.17", "16000\\"},
    };
    const auto d = decoded(makeCert(recipe));
    // Attributes are grouped by type in a fixed order, whatever their order in the certificate:
    // SERIALNUMBER, CN, OU, O, POSTALCODE, STREET, L, ST, C. Values of one type join with +, other
    // types follow as dotted OID with # and their DER in hex, and special characters, a leading #
    // and edge spaces are backslash-escaped.
    EXPECT_EQ(distinguishedNameText(X509_get_issuer_name(d.x509.get())),
              "SERIALNUMBER=123,CN=\\ CA\\;1\\ ,OU=a\\+b+OU=\\#2,O=Org\\, "
              "Inc,POSTALCODE=16000\\\\,STREET=St \\<1\\>,"
              "L=Зуунмод,ST=Төв,C=MN,2.5.4.20=#13023939,1.2.840.113549.1.9.1=#1607636140782e6d6e");
}

TEST(HexColons, Groups) {
    EXPECT_EQ(hexColons({}), "");
    // Upper-case pairs joined by colons, with none before the first.
    EXPECT_EQ(hexColons(Bytes{0x00}), "00");
    EXPECT_EQ(hexColons(Bytes{0x0A, 0xFF, 0x10}), "0A:FF:10");
}

// Offsets follow each zone's rules at that instant: New York is -04:00 in mid-March and -05:00 on
// the last day of 2023, and Kolkata shows its half-hour offset as +05:30.
TEST_F(TzFixture, TimeTextWithZoneOffset) {
    const std::pair<const char*, std::pair<std::int64_t, std::string>> cases[] = {
        {"Asia/Ulaanbaatar", {1741914307, "2025-03-14 09:05:07 +08:00"}},
        {"UTC", {1741914307, "2025-03-14 01:05:07 +00:00"}},
        {"America/New_York", {1741914307, "2025-03-13 21:05:07 -04:00"}},
        {"America/New_York", {1704067200, "2023-12-31 19:00:00 -05:00"}},
        {"Asia/Kolkata", {1741914307, "2025-03-14 06:35:07 +05:30"}},
    };
    for (const auto& [tz, c] : cases) {
        setTz(tz);
        EXPECT_EQ(timeText(sys_seconds{seconds{c.first}}), c.second) << tz;
    }
}

}  // namespace
}  // namespace tavro::cert
