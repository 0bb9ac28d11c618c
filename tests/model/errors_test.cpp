/*
 * Checks that each ErrorCode kind reports the expected numeric code and message, and that callers
 * tell kinds apart by type rather than by code or text. The table shows how the optional context
 * fields are added as bracketed suffixes after the base text. An empty device name or detail drops
 * its part, and a negative slot or attempt count drops its part. A slot of zero is still printed.
 */
#include "model/errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace {

// CustomerError is the one kind whose code and text come straight from its arguments, even an
// empty text and a negative code. Every other kind has a fixed code, and two distinct kinds share
// 1015.
TEST(ErrorCode, CodesAndTexts) {
    struct Case {
        ErrorCode err;
        std::int64_t code;
        std::string text;
    };
    const Case cases[] = {
        {CustomerError{"anything at all", 42}, 42, "anything at all"},
        {CustomerError{"", -7}, -7, ""},
        {ServerError{}, 500, "server error"},
        {BadRequest{}, 400, "bad request"},
        {BadRequestValid{}, 400, "bad request validation"},
        {BadRequestJson{}, 400, "bad request json"},
        {Unauthorized{}, 401, "Алдаатай токен"},
        {DeviceNotFound{"Тридум", 1}, 1001, "Токен олдсонгүй [төхөөрөмж: Тридум] [slot: 1]"},
        {DeviceNotFound{}, 1001, "Токен олдсонгүй [slot: 0]"},
        {DeviceNotFound{"", -1}, 1001, "Токен олдсонгүй"},
        {CertNotFound{}, 1002, "Сертификат олдсонгүй [slot: 0]"},
        {CertNotFound{"Safenet", 3}, 1002, "Сертификат олдсонгүй [төхөөрөмж: Safenet] [slot: 3]"},
        {InvalidPin{}, 1003, "Пин код буруу байна [slot: 0]"},
        {InvalidPin{"МонПасс", 0, 2}, 1003,
         "Пин код буруу байна [төхөөрөмж: МонПасс] [slot: 0] [оролдлого: 2]"},
        {InvalidPin{"", -2, 2}, 1003, "Пин код буруу байна [оролдлого: 2]"},
        {InvalidPin{"", 1, -3}, 1003, "Пин код буруу байна [slot: 1]"},
        {InvalidKeySecret{}, 1004, "invalid api key, secret"},
        {InitError{}, 1005, "Токен уншихад алдаа гарлаа"},
        {InitError{"Тридум", "C_Initialize failed"}, 1005,
         "Токен уншихад алдаа гарлаа [төхөөрөмж: Тридум] [дэлгэрэнгүй: C_Initialize failed]"},
        {InitError{"", "no reader"}, 1005, "Токен уншихад алдаа гарлаа [дэлгэрэнгүй: no reader]"},
        {OpenSessionError{"Нью Компас", 0}, 1006,
         "Токен нээхэд алдаа гарлаа [төхөөрөмж: Нью Компас] [slot: 0]"},
        {FindAllCertError{}, 1007, "Сертификат хайхад алдаа гарлаа [slot: 0]"},
        {InvalidChangePin{}, 1008, "Пин код солиход алдаа гарлаа"},
        {InvalidChangePin{"Safenet", "CKR_PIN_INCORRECT"}, 1008,
         "Пин код солиход алдаа гарлаа [төхөөрөмж: Safenet] [шалтгаан: CKR_PIN_INCORRECT]"},
        {InvalidPinLen{}, 1009, "Пин код багадаа 4 тэмдэгт байна."},
        {InvalidNewPinLen{}, 1010, "Шинэ пин код багадаа 4 тэмдэгт байна."},
        {InvalidPukLen{}, 1011, "Пук код багадаа 8 тэмдэгт байна"},
        {InvalidPuk{}, 1012, "Пук код буруу байна"},
        {InvalidType{}, 1013, "Төрөл буруу байна"},
        {InvalidStep{}, 1014, "Алхам буруу байна"},
        {DataFormatError{}, 1015, "Өгөгдлийн формат зөрж байна"},
        {CertValidError{}, 1015, "Буруу сертификат байна"},
    };
    for (const auto& c : cases) {
        // The expected text is streamed as failure context, so a wrong code also shows which row
        // failed.
        EXPECT_EQ(c.err.Code(), c.code) << c.text;
        EXPECT_EQ(c.err.Error(), c.text);
    }
}

TEST(ErrorCode, KindIsTestedNotText) {
    // Same code, different kinds; same kind, different texts.
    const ErrorCode format = DataFormatError{};
    const ErrorCode valid = CertValidError{};
    EXPECT_TRUE(format.Is<DataFormatError>());
    EXPECT_FALSE(format.Is<CertValidError>());
    EXPECT_TRUE(valid.Is<CertValidError>());

    const ErrorCode a = CertNotFound{};
    const ErrorCode b = CertNotFound{"Тридум", 4};
    EXPECT_TRUE(a.Is<CertNotFound>() && b.Is<CertNotFound>());
    EXPECT_NE(a.Error(), b.Error());
    ASSERT_NE(b.As<CertNotFound>(), nullptr);
    // As returns a typed pointer to the stored record, so the Slot given at construction (4) can
    // be read back. It returns null for any other kind, as the next line checks.
    EXPECT_EQ(b.As<CertNotFound>()->Slot, 4);
    EXPECT_EQ(b.As<DeviceNotFound>(), nullptr);

    // A CustomerError that copies another record's code and text is still a CustomerError.
    const ErrorCode customer = CustomerError{CertNotFound{}.Error(), 1002};
    EXPECT_FALSE(customer.Is<CertNotFound>());
    // The code still matches CertNotFound's 1002 while Is reports false, so only a kind test
    // identifies the error.
    EXPECT_EQ(customer.Code(), 1002);
}

}  // namespace
}  // namespace tavro
