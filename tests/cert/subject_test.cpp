/*
 * Tests for GetDNFromCert, which turns a parsed X.509 distinguished name into a Certificate
 * record's text fields. Each name is built as DER by testcert helpers, parsed with OpenSSL's
 * d2i_X509_NAME and passed in. expectFields then checks all twenty keys in kKeys, so every field a
 * test does not name must be empty and both validity times must be zero.
 */
#include "cert/subject.hpp"

#include <gtest/gtest.h>

#include <map>

#include "cert/cert_builder.hpp"

namespace tavro::cert {
namespace {

using testcert::Attr;

// Every text key of the record.
constexpr std::string_view kKeys[] = {
    "serial_number", "type",      "description", "civil_id",          "cert_email",
    "surname",       "givenname", "state",       "country",           "common_name",
    "email",         "locality",  "title",       "organization_name", "othername",
    "reg_num",       "user_id",   "phone_no",    "postal_code",       "gender",
};

// Expects exactly these non-empty text fields.
void expectFields(const Certificate& c, const std::map<std::string, std::string>& want) {
    // FieldByKey must recognise every key, so a null pointer fails the test at once. Any key
    // absent from want is expected to hold an empty string.
    for (auto key : kKeys) {
        const std::string* v = c.FieldByKey(key);
        ASSERT_NE(v, nullptr) << key;
        const auto it = want.find(std::string(key));
        EXPECT_EQ(*v, it == want.end() ? "" : it->second) << key;
    }
    EXPECT_EQ(c.NotValidAfter, 0u);
    EXPECT_EQ(c.NotValidBefore, 0u);
}

// d2i_X509_NAME advances the pointer it is given, so a copy of the data pointer is passed. A
// failed parse is flagged by EXPECT_NE but the result is still passed on, and the unique_ptr frees
// the name after GetDNFromCert returns.
std::expected<Certificate, std::string> parseName(const std::vector<Attr>& attrs) {
    const auto der = testcert::nameDer(attrs);
    const unsigned char* p = der.data();
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
        d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())), &X509_NAME_free);
    EXPECT_NE(name, nullptr);
    return GetDNFromCert(name.get());
}

TEST(GetDNFromCert, EveryTableEntry) {
    const std::pair<std::string, std::string> table[] = {
        {"2.5.4.6", "MN"},
        {"2.5.4.10", "org"},
        {"2.5.4.11", "unit"},
        {"2.5.4.3", "cn"},
        {"2.5.4.4", "surname"},
        {"2.5.4.5", "serial"},
        {"2.5.4.7", "locality"},
        {"2.5.4.8", "state"},
        {"2.5.4.9", "street"},
        {"2.5.4.12", "title"},
        {"2.5.4.97", "orgid"},
        {"2.5.4.17", "postal"},
        {"2.5.4.42", "given"},
        {"2.5.4.43", "initials"},
        {"2.5.4.44", "gq"},
        {"2.5.4.46", "dnq"},
        {"2.5.4.65", "pseudonym"},
        {"0.9.2342.19200300.100.1.25", "dc"},
        {"1.2.840.113549.1.9.1", "a@b.mn"},
        {"0.9.2342.19200300.100.1.1", "uid"},
        {"2.5.4.13", "descr"},
        {"1.3.6.1.5.5.7.9.3", "M"},
        {"2.5.4.15", "business"},
    };
    // All attributes go into a single name. The mapping does not follow the value names: orgid
    // lands in othername, descr in type and the M value in gender. Country, unit, street and the
    // other entries missing from want must leave every field empty.
    std::vector<Attr> attrs;
    for (const auto& [oid, value] : table) attrs.push_back({oid, value});
    const auto c = parseName(attrs);
    ASSERT_TRUE(c.has_value()) << c.error();
    expectFields(*c, {{"organization_name", "org"},
                      {"common_name", "cn"},
                      {"surname", "surname"},
                      {"serial_number", "serial"},
                      {"locality", "locality"},
                      {"state", "state"},
                      {"title", "title"},
                      {"othername", "orgid"},
                      {"postal_code", "postal"},
                      {"givenname", "given"},
                      {"email", "a@b.mn"},
                      {"user_id", "uid"},
                      {"type", "descr"},
                      {"gender", "M"}});
}

TEST(GetDNFromCert, Subjects) {
    struct Case {
        const char* what;
        std::vector<Attr> attrs;
        std::map<std::string, std::string> want;
    };
    // A repeated type overwrites, so the later attribute wins. Unknown types are skipped without
    // error, and the BMPString value must be stored as the UTF-8 text given in want.
    const Case cases[] = {
        {"C, O and CN; country stays empty",
         {{"2.5.4.6", "MN"}, {"2.5.4.10", "Org"}, {"2.5.4.3", "Name"}},
         {{"organization_name", "Org"}, {"common_name", "Name"}}},
        {"two common names: the later wins",
         {{"2.5.4.3", "first"}, {"2.5.4.3", "second"}},
         {{"common_name", "second"}}},
        {"only unknown types", {{"2.5.4.20", "+97611"}, {"1.2.3.4", "x"}}, {}},
        {"empty subject", {}, {}},
        {"BMPString and Cyrillic reach the record as UTF-8",
         {{"2.5.4.3", std::string("\x04\x11\x04\x30", 4), V_ASN1_BMPSTRING}, {"2.5.4.4", "Дорж"}},
         {{"common_name", "Ба"}, {"surname", "Дорж"}}},
    };
    for (const auto& c : cases) {
        const auto record = parseName(c.attrs);
        ASSERT_TRUE(record.has_value()) << c.what;
        SCOPED_TRACE(c.what);
        expectFields(*record, c.want);
    }
}

TEST(GetDNFromCert, ValueThatIsNotText) {
    // A value encoded as a sequence rather than a string type. Whether it causes a failure depends
    // on whether it ends up stored in a field.
    const std::string sequence = "\x30\x03\x02\x01\x05";
    // In a field: the parse fails.
    EXPECT_FALSE(parseName({{"2.5.4.3", sequence, V_ASN1_SEQUENCE}}).has_value());
    // Replaced by a later text value, in a dropped key or under an unknown type: no failure.
    EXPECT_TRUE(parseName({{"2.5.4.3", sequence, V_ASN1_SEQUENCE}, {"2.5.4.3", "ok"}}).has_value());
    // A non-text value under a table type that maps to no record key is ignored, just as one under
    // an unknown type is.
    EXPECT_TRUE(parseName({{"2.5.4.11", sequence, V_ASN1_SEQUENCE}}).has_value());
    EXPECT_TRUE(parseName({{"1.2.3.4", sequence, V_ASN1_SEQUENCE}}).has_value());
}

TEST(GetDNFromCert, EncodedOrderOfAMultiValuedRdn) {
    // SET { CN=zz, CN=a } as written (not in sorted order): "a" is the later attribute.
    using testcert::tlv;
    // The inner tlv puts both CN attributes in one set, so they belong to the same RDN. Expecting
    // "a" confirms that entries are read in encoded order.
    const auto der = tlv(0x30, tlv(0x31, testcert::cat({testcert::atv("2.5.4.3", 0x0C, "zz"),
                                                        testcert::atv("2.5.4.3", 0x0C, "a")})));
    const unsigned char* p = der.data();
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
        d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())), &X509_NAME_free);
    ASSERT_NE(name, nullptr);
    const auto c = GetDNFromCert(name.get());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->CommonName, "a");
}

}  // namespace
}  // namespace tavro::cert
