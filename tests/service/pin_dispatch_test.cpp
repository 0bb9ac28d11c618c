// PIN change and unblock from the PIN window, against SoftHSM tokens of every type and a virtual
// ID card in a private pcscd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "idcard/scard_drive.hpp"
#include "idcard/scripted_card.hpp"
#include "rigs/pcsc/rig_fixture.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "service/pin_dispatch.hpp"
#include "service/pk_service.hpp"
#include "service/pk_service_access.hpp"

namespace tavro {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;

platform::PlatformInfo linuxInfo() {
    platform::PlatformInfo gi;
    gi.OSName = "linux";
    return gi;
}

Device device(RequestType type, std::int64_t slot, std::string name = {}) {
    Device d;
    d.Type = type;
    d.Slot = slot;
    d.Name = std::move(name);
    d.Serial = "0123456789";
    return d;
}

TEST(BuildPinRequest, SecretGoesToPukOnlyForAnUnblock) {
    struct Case {
        pin::pinAction action;
        std::string pin, puk;
    };
    const std::vector<Case> cases = {
        {pin::PinActionChange, "secret", ""},
        {pin::PinActionUnblock, "", "secret"},
        {static_cast<pin::pinAction>(7), "secret", ""},
        {static_cast<pin::pinAction>(-1), "secret", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        SignatureRequest req;
        buildPinRequest(device(1586, 3, "Reader A"), c.action, "secret", "new-pin", req);
        EXPECT_EQ(req.Type, 1586u);
        EXPECT_EQ(req.Slot, 3);
        EXPECT_EQ(req.Name, "Reader A");
        EXPECT_EQ(req.NewPin, "new-pin");
        EXPECT_EQ(req.Pin, c.pin);
        EXPECT_EQ(req.PukCode, c.puk);
        EXPECT_EQ(req.App, "");
        EXPECT_EQ(req.Token, "");
        EXPECT_EQ(req.Step, 0);
        EXPECT_EQ(req.Data, "");
        EXPECT_EQ(req.Index, 0);
        EXPECT_FALSE(req.WithCert);
    }
}

// Every token type sees only its own tokens, each with a PIN of its own, so a change succeeds
// only where the dispatch sent it.
class TokenPinActionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rig::SoftHsmRig& r = rig::sharedRig();
        std::vector<rig::TokenRecipe> recipes;
        for (RequestType t : rig::SoftHsmRig::Types()) {
            rig::TokenRecipe a = rig::Token(rig::SoftHsmRig::LabelPrefix(t) + "a");
            a.pin = pinOf(t);
            recipes.push_back(a);
        }
        rig::TokenRecipe second = rig::Token(rig::SoftHsmRig::LabelPrefix(1330) + "b");
        second.pin = "1330b";
        second.soPin = "puk1330b";
        recipes.push_back(second);
        r.AddTokens(recipes);
    }

    static std::string pinOf(RequestType t) { return std::to_string(t) + "00"; }

    void SetUp() override {
        PkService::Options options;
        // Keep the card driver off the machine's own pcscd.
        options.sCard = NewSCardDrive(std::make_shared<idcard::testing::ScriptedCard>(
            "3B00", [](const idcard::testing::Bytes&) { return std::nullopt; }));
        svc_ = New(linuxInfo(), {}, "device", 0, std::make_shared<DeviceList>(),
                   rig::sharedRig().LibDir(), std::move(options));
        // Session operations rely on an earlier listing, as the poll does every 5 s.
        for (RequestType t : rig::SoftHsmRig::Types()) {
            ASSERT_EQ(svc_->getUSBService(t).GetList().Code, 200) << t;
        }
    }

    std::shared_ptr<PkService> svc_;
};

TEST_F(TokenPinActionTest, ChangeGoesToTheDriverOfTheDeviceType) {
    struct Case {
        RequestType type;
        std::string current, next;
    };
    // 562 and any type outside the known ones share the 562 driver: the PIN that the first row
    // sets is the one the second row must present.
    const std::vector<Case> cases = {
        {562, pinOf(562), "5621"},    {4242, "5621", "5622"},       {0, "5622", "5623"},
        {818, pinOf(818), "8181"},    {1074, pinOf(1074), "10741"}, {1330, pinOf(1330), "13301"},
        {1586, pinOf(1586), "15861"}, {kTypeAll, "5623", "5624"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_TRUE(svc_->runPinAction(device(c.type, 0), pin::PinActionChange, c.current, c.next));
        // The old PIN no longer opens that token.
        EXPECT_FALSE(
            svc_->runPinAction(device(c.type, 0), pin::PinActionChange, c.current, "0000"));
    }
}

TEST_F(TokenPinActionTest, UnblockUsesThePukOnTheDevicesSlot) {
    // Slot 1 of type 1330 is the second token; slot 0's token has other secrets.
    EXPECT_FALSE(svc_->runPinAction(device(1330, 0), pin::PinActionUnblock, "puk1330b", "7777"));
    ASSERT_TRUE(svc_->runPinAction(device(1330, 1), pin::PinActionUnblock, "puk1330b", "7777"));
    EXPECT_TRUE(svc_->runPinAction(device(1330, 1), pin::PinActionChange, "7777", "1330b"));
    // A PIN is not a PUK.
    EXPECT_FALSE(svc_->runPinAction(device(1330, 1), pin::PinActionUnblock, "1330b", "7777"));
}

TEST_F(TokenPinActionTest, FailureCarriesTheDriversMessageUnchanged) {
    struct Case {
        RequestType type;
        pin::pinAction action;
    };
    for (const Case& c : std::vector<Case>{{1074, pin::PinActionChange},
                                           {1074, pin::PinActionUnblock},
                                           {818, pin::PinActionChange}}) {
        SCOPED_TRACE(c.type);
        SignatureRequest req;
        buildPinRequest(device(c.type, 0), c.action, "wrong", "9999", req);
        USBService& driver = svc_->getUSBService(c.type);
        const Response direct =
            c.action == pin::PinActionUnblock ? driver.ResetPin(req) : driver.ChangePin(req);
        ASSERT_NE(direct.Code, 200);

        auto result = svc_->runPinAction(device(c.type, 0), c.action, "wrong", "9999");
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), Not(IsEmpty()));
        EXPECT_EQ(result.error(), direct.Message);
    }
}

TEST_F(TokenPinActionTest, SlotWithoutTokenFails) {
    auto result = svc_->runPinAction(device(562, 5), pin::PinActionChange, "1234", "5678");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), Not(IsEmpty()));
}

class CardPinActionTest : public rig::PcscRigTest {
  protected:
    void SetUp() override {
        rig::PcscRigTest::SetUp();
        if (IsSkipped()) return;
        card_ = &InsertCard(rig::ProfileFor(rig::kAtr20a, Identity()), 0);
        PkService::Options options;
        options.sCard = NewSCardDrive();
        // No token module exists here; the ID card needs none.
        svc_ = New(linuxInfo(), {}, "device", 0, std::make_shared<DeviceList>(), "/nonexistent",
                   std::move(options));
    }
    Device cardDevice() const { return device(kTypeIdCard, 0, card_->Reader()); }
    std::string cardPin() {
        return card_->WithApp([](rig::CardApp& app) { return app.Pin(); });
    }

    rig::VirtualCard* card_ = nullptr;
    std::shared_ptr<PkService> svc_;
};

TEST_F(CardPinActionTest, ChangeAndUnblockReachTheCard) {
    ASSERT_TRUE(svc_->runPinAction(cardDevice(), pin::PinActionChange, "1234", "4321"));
    EXPECT_EQ(cardPin(), "43210000");

    // The PUK of the profile; the PIN in its place does not unblock.
    EXPECT_FALSE(svc_->runPinAction(cardDevice(), pin::PinActionUnblock, "4321", "5555"));
    ASSERT_TRUE(svc_->runPinAction(cardDevice(), pin::PinActionUnblock, "12345678", "5555"));
    EXPECT_EQ(cardPin(), "55550000");
}

TEST_F(CardPinActionTest, FailureCarriesTheCardDriversMessage) {
    // A wrong PIN: the card counts the try, the PIN stays.
    auto wrong = svc_->runPinAction(cardDevice(), pin::PinActionChange, "9999", "4321");
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error(), Not(IsEmpty()));
    EXPECT_EQ(card_->WithApp([](rig::CardApp& app) { return app.PinTries(); }), 2);
    EXPECT_EQ(cardPin(), "12340000");

    // The reader beside it has no card; the driver's text comes through as it is.
    const Device empty = device(kTypeIdCard, 0, rig::PcscdRig::VpcdReader(1));
    SignatureRequest req;
    buildPinRequest(empty, pin::PinActionChange, "1234", "4321", req);
    const Response direct = PkServiceTestAccess::sCard(*svc_).ChangePin(req);
    ASSERT_NE(direct.Code, 200);
    auto result = svc_->runPinAction(empty, pin::PinActionChange, "1234", "4321");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), direct.Message);
}

}  // namespace
}  // namespace tavro
