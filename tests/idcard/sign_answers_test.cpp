// What Sign, ChangePin and ResetPin answer for the card's answers of any length and status, over
// a scripted card; every way out leaves no connection open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "idcard/scard_drive.hpp"
#include "idcard/scripted_card.hpp"
#include "util/base64.hpp"

namespace tavro::idcard::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kAtr = "3B7F94000080318065B0850300EF120FFF829000";

// n filler bytes of 0x5A followed by the status word. For example, Data(2, 0x90, 0x00) is 5A 5A 90
// 00.
Bytes Data(std::size_t n, std::uint8_t sw1, std::uint8_t sw2) {
    Bytes b(n, 0x5A);
    b.push_back(sw1);
    b.push_back(sw2);
    return b;
}

// 9000 to everything before COMPUTE DIGITAL SIGNATURE; from there on the scripted answers in
// order (none: the transmission fails; running out: it fails too).
struct SignScript {
    std::deque<std::optional<Bytes>> afterSign;
    bool signing = false;
    std::optional<Bytes> operator()(const Bytes& c) {
        // Matching the exact COMPUTE DIGITAL SIGNATURE bytes turns on signing. From then on, every
        // command, GET RESPONSE included, takes the next queued answer.
        if (!signing && c == Bytes{0x00, 0x2A, 0x9E, 0x9A, 0x00}) signing = true;
        if (!signing) return Bytes{0x90, 0x00};
        if (afterSign.empty()) return std::nullopt;
        auto a = afterSign.front();
        afterSign.pop_front();
        return a;
    }
};

SignatureRequest Req() {
    SignatureRequest r;
    r.Name = "Scripted Reader 00 00";
    r.Pin = "1234";
    r.Data = "aGVsbG8=";
    return r;
}

// Each case queues the answers to the signature command and to any GET RESPONSE that follows. For
// example, 256 bytes with 61 80 and then 128 bytes with 90 00 add up to a 384-byte signature.
TEST(SignAnswers, SignatureAnswersOfEveryShape) {
    struct Case {
        const char* what;
        std::vector<std::optional<Bytes>> answers;
        std::int64_t code;
        std::size_t sigBytes;      // for 200
        const char* message = "";  // part of the 500 text
    };
    // 200 answers of 61 0A would outlast the driver's limit of 64 GET RESPONSE, so the queue never
    // runs dry first.
    std::vector<std::optional<Bytes>> endless(200, Data(10, 0x61, 0x0A));
    const Case cases[] = {
        {"256 + 90 00", {Data(256, 0x90, 0x00)}, 200, 256},
        {"256 + 61 80, 128 + 90 00", {Data(256, 0x61, 0x80), Data(128, 0x90, 0x00)}, 200, 384},
        {"chained, a last 90 00 without data",
         {Data(256, 0x61, 0x00), Data(0, 0x90, 0x00)},
         200,
         256},
        {"1022 data bytes in one answer", {Data(1022, 0x90, 0x00)}, 200, 1022},
        {"empty answer", {Bytes{}}, 500, 0, "answer of 0 byte(s) has no status word"},
        {"one byte", {Bytes{0x90}}, 500, 0, "answer of 1 byte(s) has no status word"},
        {"error status", {Bytes{0x69, 0x82}}, 500, 0, "status 69 82"},
        {"data with error status", {Data(256, 0x6F, 0x00)}, 500, 0, "status 6F 00"},
        {"61 xx without data is not followed up",
         {Bytes{0x61, 0x10}},
         500,
         0,
         "the signature's last answer has status 61 10"},
        {"90 00 without any signature", {Bytes{0x90, 0x00}}, 500, 0, "gave no signature bytes"},
        {"GET RESPONSE fails",
         {Data(256, 0x61, 0x80), std::nullopt},
         500,
         0,
         "scripted transmission failure"},
        {"GET RESPONSE one byte",
         {Data(256, 0x61, 0x80), Bytes{0x90}},
         500,
         0,
         "last answer of 1 byte(s) has no status word"},
        {"GET RESPONSE error status",
         {Data(256, 0x61, 0x80), Bytes{0x6A, 0x82}},
         500,
         0,
         "last answer has status 6A 82"},
        {"a card that never stops chaining", endless, 500, 0,
         "still more data after 64 GET RESPONSE"},
        {"the transmission fails", {std::nullopt}, 500, 0, "scripted transmission failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignScript script;
        script.afterSign.assign(c.answers.begin(), c.answers.end());
        // std::ref makes the card call this very script, so its queue and signing flag change as
        // commands arrive.
        auto card = std::make_shared<ScriptedCard>(kAtr, std::ref(script));
        SCardDrive drive = NewSCardDrive(card);
        const Response r = drive.Sign(Req());
        EXPECT_EQ(r.Code, c.code) << r.Message;
        // Success or failure, no connection may stay open.
        EXPECT_EQ(card->openConnections, 0);
        if (c.code == 200) {
            auto sig = util::Base64DecodeStd(std::get<SignRes>(r.Result).Signature);
            ASSERT_TRUE(sig);
            EXPECT_EQ(sig->size(), c.sigBytes);
        } else {
            EXPECT_THAT(r.Message, HasSubstr(c.message));
            // A failed Sign carries no result, only the message.
            EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Result));
        }
    }
}

TEST(SignAnswers, EveryFailedExchangeEndsWithTheDiagnosticAndNoConnection) {
    // Commands 0..7 of Sign, failing one at a time.
    for (std::size_t failAt = 0; failAt < 8; ++failAt) {
        std::size_t n = 0;
        auto card = std::make_shared<ScriptedCard>(kAtr, [&](const Bytes&) -> std::optional<Bytes> {
            // Counting from zero, command number failAt gets no answer and every other command
            // gets 90 00.
            if (n++ == failAt) return std::nullopt;
            return Bytes{0x90, 0x00};
        });
        const Response r = NewSCardDrive(card).Sign(Req());
        EXPECT_EQ(r.Code, 500) << failAt;
        EXPECT_THAT(r.Message, HasSubstr("scripted transmission failure")) << failAt;
        // sent stops at failAt + 1, showing that Sign sends nothing after the first failed
        // exchange.
        EXPECT_EQ(card->sent.size(), failAt + 1);
        EXPECT_EQ(card->openConnections, 0);
    }
    auto card = std::make_shared<ScriptedCard>(kAtr, [](const Bytes&) {
        return Bytes{0x90, 0x00};
    });
    card->connectFails = true;
    // The Connect diagnostic becomes the whole message.
    EXPECT_EQ(NewSCardDrive(card).Sign(Req()).Message, "Connect:\n  scripted failure\n  Failed.\n");
}

// Routes by INS: 20 is VERIFY, and 24 or 2C is the change. A refused VERIFY gives 1003 for
// ChangePin and 1012 for ResetPin, a refused change gives 1008, and a missing answer gives 500.
TEST(PinAnswers, StatusOfVerifyAndOfTheChange) {
    struct Case {
        const char* what;
        std::optional<Bytes> verify;
        std::optional<Bytes> change;
        std::int64_t changePin;  // ChangePin's code
        std::int64_t resetPin;   // ResetPin's code
    };
    const Case cases[] = {
        {"accepted", Bytes{0x90, 0x00}, Bytes{0x90, 0x00}, 200, 200},
        {"only the first byte counts", Bytes{0x90}, Bytes{0x90, 0x12}, 200, 200},
        {"refused secret", Bytes{0x63, 0xC2}, Bytes{0x90, 0x00}, 1003, 1012},
        {"blocked secret", Bytes{0x69, 0x83}, Bytes{0x90, 0x00}, 1003, 1012},
        {"refused change", Bytes{0x90, 0x00}, Bytes{0x6A, 0x80}, 1008, 1008},
        {"no answer to VERIFY", Bytes{}, Bytes{0x90, 0x00}, 500, 500},
        {"no answer to the change", Bytes{0x90, 0x00}, Bytes{}, 500, 500},
        {"VERIFY not transmitted", std::nullopt, Bytes{0x90, 0x00}, 500, 500},
        {"change not transmitted", Bytes{0x90, 0x00}, std::nullopt, 500, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Captures the current case by reference; the lambda is only used within this iteration.
        auto responder = [&](const Bytes& cmd) -> std::optional<Bytes> {
            if (cmd[1] == 0x20) return c.verify;
            if (cmd[1] == 0x24 || cmd[1] == 0x2C) return c.change;
            return Bytes{0x90, 0x00};
        };
        auto card = std::make_shared<ScriptedCard>(kAtr, responder);
        SCardDrive drive = NewSCardDrive(card);
        SignatureRequest req = Req();
        req.NewPin = "5678";
        req.PukCode = "12345678";
        EXPECT_EQ(drive.ChangePin(req).Code, c.changePin);
        EXPECT_EQ(drive.ResetPin(req).Code, c.resetPin);
        EXPECT_EQ(card->openConnections, 0);
    }
}

TEST(PinAnswers, OverlongSecretsAreNotSentAsBrokenApdus) {
    auto card = std::make_shared<ScriptedCard>(kAtr, [](const Bytes&) {
        return Bytes{0x90, 0x00};
    });
    SignatureRequest req = Req();
    // 200 characters of PIN plus 100 of new PIN make 300 data bytes, more than a one-byte Lc can
    // state.
    req.Pin = std::string(200, '1');
    req.NewPin = std::string(100, '2');
    const Response r = NewSCardDrive(card).ChangePin(req);
    EXPECT_EQ(r.Code, 500);
    EXPECT_THAT(r.Message, HasSubstr("300 data bytes"));
    // Each command that was sent is exactly 5 header bytes plus Lc data bytes, so nothing went out
    // with a length that disagrees with its data.
    for (const Bytes& c : card->sent) EXPECT_EQ(c.size(), 5u + c[4]);
}

}  // namespace
}  // namespace tavro::idcard::testing
