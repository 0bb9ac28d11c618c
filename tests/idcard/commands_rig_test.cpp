// The card commands of Sign, ChangePin and ResetPin against pcscd and the virtual ID card: the
// exact bytes the card received, and what the driver answers for the card's answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "idcard/drive_rig_util.hpp"
#include "util/base64.hpp"

namespace tavro::idcard::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Uses the rig's fixture as it is, only under its own name.
class Commands : public DriveRigTest {};

// Base64 of the text; the signatures are verified over the plain text.
const std::string kData = util::Base64Encode(std::string_view("document to sign"));

TEST_F(Commands, SignSendsTheCommandsAndReturnsAVerifyingSignature) {
    auto& card = InsertCard(Profile(), 0);
    const Response r = Drive().Sign(SignRequest("1234", kData));
    ASSERT_EQ(r.Code, 200) << r.Message;
    EXPECT_EQ(r.Message, "success");
    const SignRes* res = ResultAs<SignRes>(r);
    ASSERT_NE(res, nullptr);
    EXPECT_THAT(res->Cert, IsEmpty());
    // 344 Base64 characters are 86 groups of four, which decode to 256 bytes.
    EXPECT_EQ(res->Signature.size(), 344u);  // 256 bytes
    EXPECT_TRUE(rig::VerifySignature(rig::DefaultIdentity().der, Text("document to sign"),
                                     Unbase64(res->Signature)));

    // The opening commands with the AID, VERIFY of reference 0x81 with the PIN padded to eight
    // digits, MSE, the hash of the text, GET RESPONSE and COMPUTE DIGITAL SIGNATURE: eight
    // commands in all.
    EXPECT_THAT(
        card.Commands(),
        ElementsAreArray(Join({Opening(rig::kAid12),
                               {Verify(0x81, "12340000"), kMse, PsoHash(Text("document to sign")),
                                kGetResponse, kComputeSignature}})));
}

// The ATR decides the AID that SELECT carries, and the PIN is padded with '0' characters to eight,
// never cut: "1234567890" goes out whole.
TEST_F(Commands, SelectByAtrAndPinPadding) {
    struct Case {
        const char* atr;
        std::string aidHex;  // what SELECT carries
        std::string pin;
        std::string sent;  // VERIFY data
    };
    const Case cases[] = {
        {rig::kAtr15, rig::kAid16, "1234", "12340000"},
        {rig::kAtr20a, rig::kAid12, "12345678", "12345678"},
        {rig::kAtr20b, rig::kAid12, "1234567890", "1234567890"},
        {rig::kUnknownAtr, "", "1", "10000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.atr);
        rig::CardProfile p = Profile(c.atr);
        // The card's PIN is set to the padded form, so VERIFY succeeds only when the driver pads
        // exactly so.
        p.pin = c.sent;
        rig::VirtualCard card(p);
        ASSERT_TRUE(card.Insert(Rig(), 1));
        const Response r = Drive().Sign(SignRequest(c.pin, kData, rig::PcscdRig::VpcdReader(1)));
        const auto cmds = card.Commands();
        ASSERT_GE(cmds.size(), 4u) << r.Message;
        // The opening's first two commands come before SELECT, which is the third; VERIFY is the
        // fourth.
        EXPECT_EQ(cmds[2], SelectAid(c.aidHex));
        EXPECT_EQ(cmds[3], Verify(0x81, c.sent));
        // The unknown card selects nothing, yet the PIN is checked and the signature made.
        EXPECT_EQ(r.Code, 200) << r.Message;
        // The card leaves reader 1 so that the next case can insert its own there.
        ASSERT_TRUE(card.Remove());
    }
}

TEST_F(Commands, WrongPinIsRefusedWhateverTheData) {
    auto& card = InsertCard(Profile(), 0);
    // The PIN is checked before the data is decoded, so even data that is not Base64 gets the
    // wrong-PIN code and not 400.
    for (const std::string& data : {kData, std::string("not base64!")}) {
        card.ClearCommands();
        const Response r = Drive().Sign(SignRequest("9999", data));
        EXPECT_EQ(r.Code, 1003);
        EXPECT_EQ(r.Message, "Пин код буруу байна [slot: 0]");
        EXPECT_EQ(card.Commands(), Join({Opening(rig::kAid12), {Verify(0x81, "99990000")}}));
    }
    // After the two refusals the card's application reports one try left.
    EXPECT_EQ(card.WithApp([](rig::CardApp& a) { return a.PinTries(); }), 1);
}

TEST_F(Commands, BadDataIsRefusedAfterVerifyAndMse) {
    auto& card = InsertCard(Profile(), 0);
    const Response r = Drive().Sign(SignRequest("1234", "@@@"));
    EXPECT_EQ(r.Code, 400);
    EXPECT_EQ(r.Message, "bad request");
    // The data is decoded only after VERIFY and MSE, so those two reach the card before the 400.
    EXPECT_EQ(card.Commands(), Join({Opening(rig::kAid12), {Verify(0x81, "12340000"), kMse}}));
}

TEST_F(Commands, EmptyDataSignsTheDigestOfNothing) {
    auto& card = InsertCard(Profile(), 0);
    const Response r = Drive().Sign(SignRequest("1234", ""));
    ASSERT_EQ(r.Code, 200) << r.Message;
    // The seventh command (three opening commands, VERIFY, MSE) carries the hash of the empty
    // input.
    EXPECT_EQ(card.Commands().at(5), PsoHash({}));
    EXPECT_TRUE(rig::VerifySignature(rig::DefaultIdentity().der, {},
                                     Unbase64(ResultAs<SignRes>(r)->Signature)));
}

TEST_F(Commands, ChainedSignatureIsTheConcatenation) {
    struct Case {
        int keyBits;
        std::size_t chunk;
        std::size_t getResponses;
    };
    // 384 bytes as 256 + 61 80 then 128 + 90 00; 256 bytes in chunks of 100 (two 61 xx).
    const Case cases[] = {{3072, 256, 1}, {2048, 100, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyBits);
        rig::CertOptions o;
        o.keyBits = c.keyBits;
        const rig::CardIdentity id = rig::MakeIdentity(o);
        rig::CardProfile p = rig::ProfileFor(rig::kAtr20a, id);
        p.signChunk = c.chunk;
        rig::VirtualCard card(p);
        ASSERT_TRUE(card.Insert(Rig(), 1));
        const Response r = Drive().Sign(SignRequest("1234", kData, rig::PcscdRig::VpcdReader(1)));
        ASSERT_EQ(r.Code, 200) << r.Message;
        const Bytes sig = Unbase64(ResultAs<SignRes>(r)->Signature);
        EXPECT_EQ(sig.size(), static_cast<std::size_t>(c.keyBits / 8));
        EXPECT_TRUE(rig::VerifySignature(id.der, Text("document to sign"), sig));
        const auto cmds = card.Commands();
        // The eight usual commands, then only the extra GET RESPONSEs whose answers are appended.
        ASSERT_EQ(cmds.size(), 8 + c.getResponses);
        for (std::size_t i = 8; i < cmds.size(); ++i) EXPECT_EQ(cmds[i], kGetResponse);
        ASSERT_TRUE(card.Remove());
    }
}

TEST_F(Commands, WithCertReturnsTheCardsCertificateTextOrEmpty) {
    auto& card = InsertCard(Profile(), 0);
    SignatureRequest req = SignRequest("1234", kData);
    req.WithCert = true;
    Response r = Drive().Sign(req);
    ASSERT_EQ(r.Code, 200) << r.Message;
    EXPECT_EQ(ResultAs<SignRes>(r)->Cert, rig::Base64(rig::DefaultIdentity().der));
    // The certificate read adds 15 commands to the eight of the signature.
    EXPECT_EQ(card.Commands().size(), 8u + 15u);

    // The certificate read fails (the card goes away at the file selection): still a signature.
    card.SetHook([](const Bytes& apdu) -> std::optional<rig::Reply> {
        // The card gives no answer to a SELECT whose data starts with DF, which ends the
        // certificate read partway.
        if (apdu.size() > 5 && apdu[1] == 0xA4 && apdu[5] == 0xDF) return rig::Reply{{}, true};
        return std::nullopt;
    });
    r = Drive().Sign(req);
    ASSERT_EQ(r.Code, 200) << r.Message;
    // A failed certificate read leaves Cert empty but does not fail the signature, which still
    // verifies.
    EXPECT_THAT(ResultAs<SignRes>(r)->Cert, IsEmpty());
    EXPECT_TRUE(rig::VerifySignature(rig::DefaultIdentity().der, Text("document to sign"),
                                     Unbase64(ResultAs<SignRes>(r)->Signature)));
}

TEST_F(Commands, SignatureAnswerCutShortFailsWithTheDiagnostic) {
    auto& card = InsertCard(Profile(), 0);
    card.SetHook([](const Bytes& apdu) -> std::optional<rig::Reply> {
        if (apdu == kComputeSignature) return rig::Reply{{}, true};
        return std::nullopt;
    });
    const Response r = Drive().Sign(SignRequest("1234", kData));
    EXPECT_EQ(r.Code, 500);
    EXPECT_THAT(r.Message,
                HasSubstr("COMPUTE DIGITAL SIGNATURE: answer of 0 byte(s) has no status word"));
    EXPECT_THAT(r.Message, HasSubstr("Transmit:"));
    // A failed signature carries no result at all.
    EXPECT_EQ(std::get_if<std::monostate>(&r.Result) != nullptr, true);
}

TEST_F(Commands, ChangePinSendsBothPaddedPins) {
    // The card's PIN is "12345" (padded as the driver pads it).
    rig::CardProfile p = Profile();
    p.pin = "12345000";
    rig::VirtualCard five(p);
    ASSERT_TRUE(five.Insert(Rig(), 1));
    SignatureRequest req;
    req.Name = rig::PcscdRig::VpcdReader(1);
    req.Pin = "12345";
    req.NewPin = "654321";
    Response r = Drive().ChangePin(req);
    ASSERT_EQ(r.Code, 200) << r.Message;
    EXPECT_EQ(*ResultAs<std::string>(r), "Пин код амжилттай солигдлоо");
    // CHANGE REFERENCE DATA carries the old and new PINs each padded to eight: 16 bytes, hence
    // length 0x10.
    const Bytes crd = Cat({{0x00, 0x24, 0x00, 0x81, 0x10}, Text("1234500065432100")});
    EXPECT_EQ(five.Commands(), Join({Opening(rig::kAid12), {Verify(0x81, "12345000"), crd}}));
    // The new PIN now signs; the old one no longer does.
    EXPECT_EQ(Drive().Sign(SignRequest("654321", kData, req.Name)).Code, 200);
    EXPECT_EQ(Drive().Sign(SignRequest("12345", kData, req.Name)).Code, 1003);

    // A refused current PIN ends before CHANGE REFERENCE DATA; a refused change is 1008.
    five.ClearCommands();
    req.Pin = "000000";
    r = Drive().ChangePin(req);
    EXPECT_EQ(r.Code, 1003);
    // Three opening commands and VERIFY: a refused current PIN sends no change.
    EXPECT_EQ(five.Commands().size(), 4u);
    five.SetHook([](const Bytes& apdu) -> std::optional<rig::Reply> {
        if (apdu[1] == 0x24) return rig::Reply{{0x6A, 0x80}, false};
        return std::nullopt;
    });
    // The new PIN is current now, so VERIFY passes and only the hooked refusal of INS 24 makes the
    // 1008.
    req.Pin = "654321";
    r = Drive().ChangePin(req);
    EXPECT_EQ(r.Code, 1008);
    EXPECT_EQ(r.Message, "Пин код солиход алдаа гарлаа");
}

TEST_F(Commands, ResetPinSendsThePaddedPukAndNewPin) {
    auto& card = InsertCard(Profile(), 0);
    SignatureRequest req;
    req.Name = rig::PcscdRig::VpcdReader(0);
    req.PukCode = "12345678";
    req.NewPin = "9999";
    Response r = Drive().ResetPin(req);
    ASSERT_EQ(r.Code, 200) << r.Message;
    EXPECT_EQ(*ResultAs<std::string>(r), "Пин код амжилттай шинэчилэгдлээ");
    // RESET RETRY COUNTER carries the PUK padded to twelve and the new PIN padded to eight: 20
    // bytes, hence 0x14.
    const Bytes rrc = Cat({{0x00, 0x2C, 0x00, 0x81, 0x14}, Text("12345678000099990000")});
    // The PUK is verified under reference 0x82, padded to twelve digits.
    EXPECT_EQ(card.Commands(), Join({Opening(rig::kAid12), {Verify(0x82, "123456780000"), rrc}}));
    EXPECT_EQ(Drive().Sign(SignRequest("9999", kData)).Code, 200);

    card.ClearCommands();
    req.PukCode = "00000000";
    r = Drive().ResetPin(req);
    EXPECT_EQ(r.Code, 1012);
    EXPECT_EQ(r.Message, "Пук код буруу байна");
    // A refused PUK stops after VERIFY: three opening commands and VERIFY.
    EXPECT_EQ(card.Commands().size(), 4u);
}

TEST_F(Commands, NoCardAndVanishedCardsFailWithDiagnostics) {
    // No card in the reader the request names (nor in the first reader).
    Response r = Drive().Sign(SignRequest("1234", kData));
    EXPECT_EQ(r.Code, 500);
    EXPECT_THAT(r.Message, HasSubstr("SCARD_E_NO_SMARTCARD"));
    SignatureRequest req;
    req.Name = rig::PcscdRig::VpcdReader(0);
    EXPECT_EQ(Drive().ChangePin(req).Code, 500);
    EXPECT_EQ(Drive().ResetPin(req).Code, 500);

    // A card that goes away during VERIFY has not refused the PIN.
    auto& card = InsertCard(Profile(), 0);
    // The card gives no answer to any VERIFY (INS 20), as if it were pulled out.
    card.SetHook([](const Bytes& apdu) -> std::optional<rig::Reply> {
        if (apdu[1] == 0x20) return rig::Reply{{}, true};
        return std::nullopt;
    });
    r = Drive().Sign(SignRequest("1234", kData));
    // A card that vanished reports 500 with the diagnostic, not the wrong-PIN code, so no refusal
    // is claimed.
    EXPECT_EQ(r.Code, 500);
    EXPECT_THAT(r.Message, HasSubstr("VERIFY: the card gave no answer"));
}

TEST_F(Commands, NameNoReaderHasUsesTheFirstReader) {
    auto& card = InsertCard(Profile(), 0);
    const Response r = Drive().Sign(SignRequest("1234", kData, "Some Other Reader"));
    EXPECT_EQ(r.Code, 200) << r.Message;
    // A name no reader has falls back to the first reader, which gets the full eight-command
    // signature.
    EXPECT_EQ(card.Commands().size(), 8u);
}

}  // namespace
}  // namespace tavro::idcard::testing
