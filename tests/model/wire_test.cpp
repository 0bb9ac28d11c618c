// Bytes on the wire: records, envelopes and string escapes, compared byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/json.hpp"
#include "model/response.hpp"

namespace tavro {
namespace {

// Encodes v and records a test failure with the encoder's error if encoding fails. It then returns
// a marker string, so the byte comparison also fails instead of reading an empty result.
template <class T>
std::string Json(const T& v) {
    auto out = json::Encode(v);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or("<failed>");
}

// Builds a fully populated certificate response. Its name holds angle brackets to exercise
// escaping, and the subject is the only field callers vary.
std::shared_ptr<const CertRes> SampleCert(std::string subject) {
    auto c = std::make_shared<CertRes>();
    c->Type = 562;
    c->Slot = 0;
    c->Index = 2;
    c->Name = "<SubjectAltName/>";
    c->Serial = "0A1B";
    c->ExpireDate = "2030-01-02";
    c->Subject = std::move(subject);
    c->Certificate.CommonName = "Бат";
    c->Certificate.NotValidAfter = 1893542400;
    c->Certificate.NotValidBefore = 1700000000;
    c->Active = true;
    c->Cert64 = "MIIB+w==";
    return c;
}

// Device encodes only slot, name, type and type_name. The serial, PIN state and certificates set
// here never reach the wire.
TEST(Wire, DeviceHasExactlyItsFourKeys) {
    Device d;
    d.Slot = 1;
    d.Name = "Slot A";
    d.Serial = "SECRET-SERIAL";
    d.Pin.UserLocked = true;
    d.Pin.MinLen = 4;
    d.Type = 562;
    d.TypeName = "Тридум";
    d.Certs.push_back(SampleCert(""));
    EXPECT_EQ(Json(d), R"({"slot":1,"name":"Slot A","type":562,"type_name":"Тридум"})");
}

TEST(Wire, SlotInfoAndCardInfo) {
    // SlotInfo encodes only its slot and name. CardInfo uses camelCase keys and writes an empty
    // string field instead of omitting it.
    SlotInfo s{3, "desc label", "serial", {}};
    EXPECT_EQ(Json(s), R"({"slot":3,"name":"desc label"})");
    CardInfo c{"ACS 00", "present", "ACS", "ACR38", "3B7F", "", "1234"};
    EXPECT_EQ(Json(c),
              R"({"name":"ACS 00","state":"present","vendorName":"ACS","systemName":"ACR38",)"
              R"("cardAtr":"3B7F","cardWindowsMiniDriver":"","serialNumber":"1234"})");
}

// Subject is omitted when empty. When set, it appears between expireDate and certificate. The
// nested certificate object drops its empty text fields.
TEST(Wire, CertResSubjectOnlyWhenSet) {
    const std::string before =
        R"({"type":562,"slot":0,"index":2,"name":"\u003cSubjectAltName/\u003e",)"
        R"("serial":"0A1B","expireDate":"2030-01-02",)";
    const std::string after =
        R"("certificate":{"common_name":"Бат","not_valid_after":1893542400,)"
        R"("not_valid_before":1700000000},"active":true,"cert64":"MIIB+w=="})";
    EXPECT_EQ(Json(*SampleCert("")), before + after);
    EXPECT_EQ(Json(*SampleCert("Issuer CA")), before + R"("subject":"Issuer CA",)" + after);
}

// Empty text fields are dropped, but both timestamps are always written, even at zero. The output
// order is serial_number, civil_id, gender, then the timestamps, whatever order the fields were
// assigned in.
TEST(Wire, CertificateTextFieldsOmittedWhenEmpty) {
    Certificate c;
    EXPECT_EQ(Json(c), R"({"not_valid_after":0,"not_valid_before":0})");
    c.NotValidAfter = 1893542400;
    c.NotValidBefore = 1700000000;
    EXPECT_EQ(Json(c), R"({"not_valid_after":1893542400,"not_valid_before":1700000000})");
    c.Gender = "F";
    c.SerialNumber = "AA00";
    c.CivilId = "42";
    EXPECT_EQ(Json(c), R"({"serial_number":"AA00","civil_id":"42","gender":"F",)"
                       R"("not_valid_after":1893542400,"not_valid_before":1700000000})");
}

// Each envelope encodes as code, message, result in that order. ResFromErr copies the error's code
// and text, and ResSuccess uses 200 and "success". A default Response gives 0, an empty message
// and a null result.
TEST(Wire, Envelopes) {
    auto devices = std::make_shared<std::vector<std::shared_ptr<const Device>>>();
    auto one = std::make_shared<Device>();
    one->Type = 289;
    one->TypeName = "Иргэний үнэмлэх";
    one->Name = "ACS 00";
    struct Case {
        Response res;
        std::string json;
    };
    const Case cases[] = {
        {ResFromErr(CertNotFound{}),
         R"({"code":1002,"message":"Сертификат олдсонгүй [slot: 0]","result":null})"},
        {ResFromErr(CustomerError{"x", 7}), R"({"code":7,"message":"x","result":null})"},
        // A device list never stored is null, a stored empty one is [].
        {ResSuccess(SharedDevices{}), R"({"code":200,"message":"success","result":null})"},
        {ResSuccess(SharedDevices(devices)), R"({"code":200,"message":"success","result":[]})"},
        {ResSuccess(SharedDevices(std::make_shared<std::vector<std::shared_ptr<const Device>>>(
             std::vector<std::shared_ptr<const Device>>{one}))),
         R"({"code":200,"message":"success","result":[{"slot":0,"name":"ACS 00","type":289,)"
         R"("type_name":"Иргэний үнэмлэх"}]})"},
        {ResSuccess(CertList{}), R"({"code":200,"message":"success","result":[]})"},
        {ResSuccess(SlotList{{0, "a", "s1", {}}, {1, "b", "s2", {}}}),
         R"({"code":200,"message":"success","result":[{"slot":0,"name":"a"},{"slot":1,"name":"b"}]})"},
        {ResSuccess(CardList{}), R"({"code":200,"message":"success","result":[]})"},
        {ResSuccess("Пин код амжилттай солигдлоо"),
         R"({"code":200,"message":"success","result":"Пин код амжилттай солигдлоо"})"},
        {ResSuccess(SignRes{"c2ln", "Y2VydA=="}),
         R"({"code":200,"message":"success","result":{"signature":"c2ln","cert":"Y2VydA=="}})"},
        {ResSuccess(EncDecRes{"AB,CD,EF", ""}),
         R"({"code":200,"message":"success","result":{"data":"AB,CD,EF","cert":""}})"},
        {Response{}, R"({"code":0,"message":"","result":null})"},
    };
    // ReturnRes yields the final body text for each envelope.
    for (const auto& c : cases) EXPECT_EQ(ReturnRes(c.res), c.json);
}

TEST(Wire, CertListEnvelope) {
    const Response res = ResSuccess(CertList{SampleCert(""), SampleCert("CA")});
    const std::string out = ReturnRes(res);
    const std::string one = Json(*SampleCert(""));
    const std::string two = Json(*SampleCert("CA"));
    // The list is each element's standalone encoding joined by commas inside brackets, with
    // nothing added per element.
    EXPECT_EQ(out, R"({"code":200,"message":"success","result":[)" + one + "," + two + "]}");
    // The list stays readable by code.
    const auto* list = std::get_if<CertList>(&res.Result);
    ASSERT_NE(list, nullptr);
    // The variant holds the CertList itself, so index 1 is the second certificate, the one whose
    // subject is CA.
    EXPECT_EQ((*list)[1]->Subject, "CA");
}

// ResponseGeneric holds an optional list. An error leaves it unset, which encodes as null, while a
// success with no slots encodes as [].
TEST(Wire, ResponseGenericListOrNull) {
    EXPECT_EQ(Json(ResFromErrG(DeviceNotFound{})),
              R"({"code":1001,"message":"Токен олдсонгүй [slot: 0]","result":null})");
    EXPECT_EQ(Json(ResSuccessG({})), R"({"code":200,"message":"success","result":[]})");
    const ResponseGeneric g = ResSuccessG({{2, "n", "serial", {}}});
    ASSERT_TRUE(g.Result.has_value());
    EXPECT_EQ((*g.Result)[0].Serial, "serial");  // kept for the poll, not on the wire
    EXPECT_EQ(Json(g), R"({"code":200,"message":"success","result":[{"slot":2,"name":"n"}]})");
}

TEST(Wire, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"\u2028|\u2029", R"("\u2028|\u2029")"},
        {"q\"b\\s/n\nr\rt\t", R"("q\"b\\s/n\nr\rt\t")"},
        {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                     "\x7f"
                                                     R"(")"},
        {"Монгол ✓ 😀 \xEF\xBF\xBD",
         "\"Монгол ✓ 😀 \xEF\xBF\xBD\""},  // valid UTF-8 (U+FFFD too) as is
        {"a\xFF"
         "b",
         R"("a\ufffdb")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},  // cut 3-byte sequence: one per byte
        {"\xE2\x82x", R"("\ufffd\ufffdx")"},
        {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\x80\xBF", R"("\ufffd\ufffd")"},
        {"", R"("")"},
    };
    // A fresh string per case makes the output exactly the quoted literal, since AppendString
    // appends.
    for (const auto& c : cases) {
        std::string out;
        json::AppendString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(Wire, FallbackWhenEncodingFails) {
    // The fallback body has spaces after its colons and an empty result object, so it differs from
    // normal encoder output. Its length is pinned at 54 bytes.
    EXPECT_EQ(kReturnResFallback.size(), 54u);
    EXPECT_EQ(kReturnResFallback, R"({"code": 500, "message": "server error", "result": {}})");

    // The one value our encoder refuses, like Go's: a non-finite number.
    json::Writer w;
    // The Writer records NaN as a failure with a message instead of emitting text.
    w.Double(std::nan(""));
    EXPECT_TRUE(w.Failed());
    EXPECT_EQ(w.Error(), "json: unsupported value: NaN");
}

TEST(Wire, DoublesInGoFormat) {
    struct Case {
        double in;
        std::string out;
    };
    // Doubles print as plain decimal up to 1e20 and switch to exponent form at 1e21. Small values
    // switch below 1e-6, so 1e-7 prints as 1e-7 while 0.000001 stays decimal.
    const Case cases[] = {{0, "0"},
                          {1.5, "1.5"},
                          {-2, "-2"},
                          {1e20, "100000000000000000000"},
                          {1e21, "1e+21"},
                          {1e-7, "1e-7"},
                          {0.000001, "0.000001"},
                          {123456789.125, "123456789.125"}};
    for (const auto& c : cases) {
        json::Writer w;
        w.Double(c.in);
        // Take returns the text accumulated by a fresh writer, here just the one number.
        EXPECT_EQ(w.Take(), c.out);
    }
}

}  // namespace
}  // namespace tavro
