/*
 * Tests the model records. It checks how a Device builds its Key and how a request type maps to a
 * display name and to a separate name used in error text. It also checks that
 * SignatureRequest::ClearSensitiveData wipes only the secrets, and how Certificate maps JSON keys
 * to its text fields. MakeDevice and FullRequest build fixtures field by field, so each test sets
 * only what it checks.
 */
#include "model/records.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tavro {
namespace {

Device MakeDevice(RequestType type, std::int64_t slot, std::string name, std::string serial) {
    Device d;
    d.Type = type;
    d.Slot = slot;
    d.Name = std::move(name);
    d.Serial = std::move(serial);
    return d;
}

// Key is the type, a colon, then the serial when it is non-empty. Otherwise it is the slot,
// another colon and the name. An empty name therefore leaves a trailing colon, and a name that
// holds colons is kept as is: type 1074, slot -1, name x:y gives 1074:-1:x:y.
TEST(DeviceKey, SerialWinsElseSlotAndName) {
    struct Case {
        Device device;
        std::string key;
    };
    const Case cases[] = {
        {MakeDevice(562, 3, "Slot A", "0A1B"), "562:0A1B"},  // serial hides slot and name
        {MakeDevice(562, 0, "", ""), "562:0:"},              // ends in the colon
        {MakeDevice(562, 1, "", ""), "562:1:"},
        {MakeDevice(818, 0, "", ""), "818:0:"},
        {MakeDevice(818, 3, "Slot A", "0A1B"), "818:0A1B"},
        {MakeDevice(289, 0, "ACS Reader 00", ""), "289:0:ACS Reader 00"},
        {MakeDevice(1074, -1, "x:y", ""), "1074:-1:x:y"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.device.Key(), c.key);
}

// Type and slot are both part of the key, so devices with the same serial but different types do
// not collide. Neither do devices with no serial on different slots.
TEST(DeviceKey, DistinctDevicesGetDistinctKeys) {
    EXPECT_NE(MakeDevice(562, 0, "", "").Key(), MakeDevice(562, 1, "", "").Key());
    EXPECT_NE(MakeDevice(562, 0, "", "AB").Key(), MakeDevice(818, 0, "", "AB").Key());
}

// There are two separate lookups. The display name is empty for unknown types, while the error
// name falls back to one fixed text. Type 289 has a display name but still gets the fallback in
// error text.
TEST(TypeNames, DisplayAndErrorTablesDiffer) {
    struct Case {
        RequestType type;
        std::string display;
        std::string error_name;
    };
    const Case cases[] = {
        {10, "", "Тодорхойгүй"},
        {289, "Иргэний үнэмлэх", "Тодорхойгүй"},
        {562, "Тридум", "Тридум"},
        {818, "МонПасс", "МонПасс"},
        {1074, "Нью компас Кэй [msign]", "Нью Компас"},
        {1330, "Safenet", "Safenet"},
        {1586, "Нью компас Кэй 1 [msign]", "Нью Компас Кэй 1"},
        {0, "", "Тодорхойгүй"},
        {999, "", "Тодорхойгүй"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(requestTypeName(c.type), c.display) << c.type;
        EXPECT_EQ(getDeviceTypeName(c.type), c.error_name) << c.type;
    }
}

SignatureRequest FullRequest() {
    SignatureRequest r;
    r.App = "QUVO";
    r.Token = "bearer";
    r.Type = 562;
    r.Step = 4;
    r.Data = "ZGF0YQ==";
    r.Pin = "1234";
    // This value is longer than the small-string buffer, so the PUK lives on the heap and its
    // bytes can be inspected after clearing.
    r.PukCode = "a PUK longer than the small-string buffer";
    r.NewPin = "5678";
    r.Index = 2;
    r.Slot = 1;
    r.Name = "reader";
    r.WithCert = true;
    return r;
}

TEST(ClearSensitiveData, EmptiesSecretsAndKeepsTheRest) {
    SignatureRequest r = FullRequest();
    const char* puk_bytes = r.PukCode.data();  // heap buffer: wiped in place before it is dropped
    const std::size_t puk_size = r.PukCode.size();
    r.ClearSensitiveData();

    EXPECT_EQ(r.Pin, "");
    EXPECT_EQ(r.PukCode, "");
    EXPECT_EQ(r.NewPin, "");
    EXPECT_EQ(r.PukCode.data(), puk_bytes);  // cleared, not reallocated
    // Reads through the saved pointer: every former PUK byte must now be zero. This can only be
    // checked because the buffer was not released.
    EXPECT_EQ(std::string(puk_bytes, puk_size), std::string(puk_size, '\0'));

    SignatureRequest expected = FullRequest();
    expected.Pin.clear();
    expected.PukCode.clear();
    expected.NewPin.clear();
    EXPECT_EQ(r.App, expected.App);
    EXPECT_EQ(r.Token, expected.Token);
    EXPECT_EQ(r.Type, expected.Type);
    EXPECT_EQ(r.Step, expected.Step);
    EXPECT_EQ(r.Data, expected.Data);
    EXPECT_EQ(r.Index, expected.Index);
    EXPECT_EQ(r.Slot, expected.Slot);
    EXPECT_EQ(r.Name, expected.Name);
    EXPECT_EQ(r.WithCert, expected.WithCert);

    r.ClearSensitiveData();  // nothing left to wipe: no change
    EXPECT_EQ(r.Token, "bearer");
    EXPECT_EQ(r.Pin, "");
}

// FieldByKey returns a pointer to the string member for an exact snake_case JSON key, and SetByKey
// writes through it. SetByKey returns false for numeric fields, other casings, unknown keys and
// the empty key.
TEST(CertificateSetByKey, TextFieldsByJsonKeyOnly) {
    Certificate c;
    EXPECT_TRUE(c.SetByKey("common_name", "Bat"));
    EXPECT_TRUE(c.SetByKey("reg_num", "УБ99"));
    EXPECT_TRUE(c.SetByKey("gender", "M"));
    EXPECT_EQ(c.CommonName, "Bat");
    EXPECT_EQ(c.RegNum, "УБ99");
    EXPECT_EQ(c.Gender, "M");
    ASSERT_NE(c.FieldByKey("serial_number"), nullptr);
    EXPECT_EQ(c.FieldByKey("serial_number"), &c.SerialNumber);

    // Numbers, unknown keys and other spellings are refused.
    for (const char* key :
         {"not_valid_after", "not_valid_before", "CommonName", "COMMON_NAME", "cn", ""}) {
        EXPECT_FALSE(c.SetByKey(key, "x")) << key;
    }
    // The refused numeric key left NotValidAfter at its zero default.
    EXPECT_EQ(c.NotValidAfter, 0u);
}

}  // namespace
}  // namespace tavro
