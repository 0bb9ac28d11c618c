// The server link's message records: exact wire texts of registrations and replies, decoding of
// the server's messages, and the registration pause.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "model/json.hpp"
#include "service/register_messages.hpp"
#include "service/server_link.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// Expects the exact encoding: fixed key order, type 1, code 200, and a registerResult holding only
// the serial and isActive from the record, with a zero updatedAt; the cert's Name does not appear.
TEST(ServerLinkMessages, RegistrationHasTheKeysInOrderAndNoSignResult) {
    CertRes cert;
    cert.Type = kTypeTridium;
    cert.Serial = "0A1b2C";
    cert.Name = "token <a>";
    cert.Active = false;
    const auto text = json::Encode(registrationMessage(cert, "dev-1", 42));
    // Encode gives an expected value whose error is text, shown when it fails.
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(
        *text,
        R"({"messageId":"","deviceId":"dev-1","customerId":42,"type":1,"code":200,"message":"success",)"
        R"("registerResult":{"deviceId":"dev-1","customerId":42,"sessionId":"","serialId":"0A1b2C",)"
        R"("isActive":false,"updatedAt":"0001-01-01T00:00:00Z"}})");
}

TEST(ServerLinkMessages, RepliesCarryTheRequestAndNeverARegistration) {
    SocketMessageWrite req;
    req.MessageID = "m-1";
    req.DeviceID = "DEV-1";  // echoed as received
    req.Type = kSocketSign;

    struct Case {
        const char* name;
        std::expected<SignRes, ErrorCode> result;
        const char* want;
    };
    const Case cases[] = {
        {"success", SignRes{"c2ln", "Y2VydA=="},
         R"({"messageId":"m-1","deviceId":"DEV-1","customerId":0,"type":2,"code":200,"message":"success",)"
         R"("signResult":{"signature":"c2ln","cert":"Y2VydA=="}})"},
        {"success with an empty certificate", SignRes{"c2ln", ""},
         R"({"messageId":"m-1","deviceId":"DEV-1","customerId":0,"type":2,"code":200,"message":"success",)"
         R"("signResult":{"signature":"c2ln","cert":""}})"},
        {"failure", std::unexpected(ErrorCode(InvalidKeySecret{})),
         R"({"messageId":"m-1","deviceId":"DEV-1","customerId":0,"type":2,"code":1004,)"
         R"("message":"invalid api key, secret"})"},
        {"card envelope", std::unexpected(ErrorCode(CustomerError{"card says <no>", 1005})),
         R"({"messageId":"m-1","deviceId":"DEV-1","customerId":0,"type":2,"code":1005,)"
         R"("message":"card says \u003cno\u003e"})"},
    };
    for (const Case& c : cases) {
        const auto text = json::Encode(signReply(req, c.result));
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(*text, c.want) << c.name;
    }
}

TEST(ServerLinkMessages, ServerMessagesDecodeGoStyle) {
    // Keys in any letter case, the data key at the top level, unknown keys skipped.
    SocketMessageWrite msg;
    ASSERT_TRUE(
        json::DecodeInto(R"({"MESSAGEID":"m","deviceid":"d","Type":2,"serialID":"S","apikey":"k",)"
                         R"("apiSecret":"x","DATA":"aGk=","extra":[1,2]})",
                         msg));
    EXPECT_EQ(msg.MessageID, "m");
    EXPECT_EQ(msg.DeviceID, "d");
    EXPECT_EQ(msg.Type, kSocketSign);
    EXPECT_EQ(msg.SerialID, "S");
    EXPECT_EQ(msg.ApiKey, "k");
    EXPECT_EQ(msg.ApiSecret, "x");
    EXPECT_EQ(msg.Data, "aGk=");

    // A type error keeps the fields decoded around it, so the request is still answered.
    SocketMessageWrite partial;
    const auto status =
        json::DecodeInto(R"({"messageId":"m2","deviceId":7,"type":2,"serialId":"ab"})", partial);
    ASSERT_FALSE(status);
    // The error names the field path, type name then key, that failed.
    EXPECT_NE(status.error().find("SocketMessageWrite.deviceId"), std::string::npos)
        << status.error();
    EXPECT_EQ(partial.MessageID, "m2");
    EXPECT_EQ(partial.Type, kSocketSign);
    EXPECT_EQ(partial.SerialID, "ab");

    // A negative type is no type at all.
    SocketMessageWrite negative;
    // A negative type fails and leaves Type at 0.
    EXPECT_FALSE(json::DecodeInto(R"({"type":-2})", negative));
    EXPECT_EQ(negative.Type, 0u);
}

TEST(ServerLinkMessages, RegistrationPause) {
    struct Case {
        std::int64_t certReadSecond;
        std::chrono::milliseconds want;
    };
    const Case cases[] = {
        {0, 5s}, {-1, 5s},  {-3600, 5s},
        {1, 1s}, {30, 30s}, {INT64_MAX, std::chrono::seconds(std::int64_t{1} << 40)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(registrationPause(c.certReadSecond, 5s), c.want) << c.certReadSecond;
    }
    // The third argument is the unit of a second count: 3 × 10 ms gives 30 ms.
    EXPECT_EQ(registrationPause(3, 5s, 10ms), 30ms);

    // What start-up runs with (tests shorten these).
    const PkService::LinkTimings shipped;
    EXPECT_EQ(shipped.pingRetry, 5s);
    EXPECT_EQ(shipped.readRetry, 3s);
    EXPECT_EQ(shipped.pushConnectRetry, 3s);
    EXPECT_EQ(shipped.defaultCertPeriod, 5s);
    EXPECT_EQ(shipped.certSecond, 1s);
    EXPECT_EQ(shipped.readErrorRenew, 20);
    EXPECT_EQ(shipped.writeErrorRenew, 20);
    EXPECT_EQ(shipped.handshakeTimeout, 45s);
}

}  // namespace
}  // namespace tavro
