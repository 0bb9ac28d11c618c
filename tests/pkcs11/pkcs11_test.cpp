// Our PKCS#11 object against SoftHSM2 tokens behind the slot-renumbering shim, plus the key link
// rules on their own.

#include "pkcs11/pkcs11.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rigs/softhsm/softhsm_rig.hpp"

namespace tavro::pkcs11 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// With this type, slots 1 and 2 are the tokens T562-a and T562-b. Every test opens them by those
// IDs.
constexpr RequestType kType = kTypeTridium;  // slot IDs from 1

// Adds the two tokens once before any test runs. T562-a holds one certificate, and T562-b holds
// three with IDs 01, 02 and 03.
class Pkcs11Env : public ::testing::Environment {
  public:
    void SetUp() override {
        rig::SoftHsmRig& r = rig::sharedRig();
        r.AddTokens(
            {rig::Token("T562-a", {rig::Cert(0)}),
             rig::Token("T562-b", {rig::Cert(1, "01"), rig::Cert(2, "02"), rig::Cert(3, "03")})});
    }
};
// Registration happens during static initialisation. gtest owns the environment object, and the
// returned pointer is not used.
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Pkcs11Env);

// Restores the shim copy's settings when a test that changed them ends.
class ShimScope {
  public:
    explicit ShimScope(RequestType t) : t_(t) {}
    // Resets the shim to its defaults even when an assertion leaves the test early, so later tests
    // see an unchanged shim.
    ~ShimScope() { rig::sharedRig().Configure(t_, rig::SoftHsmRig::Defaults(t_)); }
    // Starts from the defaults. A test changes fields and then calls apply; nothing reaches the
    // shim before that.
    rig::ShimSettings settings = rig::SoftHsmRig::Defaults(kType);
    void apply() { rig::sharedRig().Configure(t_, settings); }

  private:
    RequestType t_;
};

// EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a value.
// The object comes back even when Initialize failed.
std::unique_ptr<Pkcs11> ready() {
    auto p = std::make_unique<Pkcs11>();
    p->SetSharedLibPath(rig::sharedRig().ModulePath(kType));
    EXPECT_TRUE(p->Initialize()) << p->LastErrorText();
    return p;
}

TEST(Pkcs11Names, ReturnValuesAndTokenFlags) {
    EXPECT_EQ(rvText(CKR_PIN_INCORRECT), "CKR_PIN_INCORRECT (0x000000A0)");
    // Vendor codes are shown as an offset from CKR_VENDOR_DEFINED. Unnamed codes are shown as CKR_
    // followed by eight hex digits.
    EXPECT_EQ(rvName(CKR_VENDOR_DEFINED + 5), "CKR_VENDOR_DEFINED+0x5");
    EXPECT_EQ(rvName(0x777), "CKR_0x00000777");
    // Bit order, and bits outside the named set dropped.
    EXPECT_THAT(tokenFlagNames(CKF_SO_PIN_TO_BE_CHANGED | CKF_USER_PIN_LOCKED | CKF_RNG |
                               (1UL << 4) | (1UL << 30)),
                ElementsAre("CKF_RNG", "CKF_USER_PIN_LOCKED", "CKF_SO_PIN_TO_BE_CHANGED"));
}

TEST(Pkcs11Module, MissingModuleFailsEveryCallWithADiagnostic) {
    Pkcs11 p;
    p.SetSharedLibPath(rig::sharedRig().LibDir() + "/absent.so");
    EXPECT_FALSE(p.Initialize());
    EXPECT_THAT(p.LastErrorText(), HasSubstr("dlopen"));
    EXPECT_THAT(p.LastErrorText(), HasSubstr("Failed."));
    SlotListing listing;
    // Discover and OpenSession both fail because Initialize never succeeded on this object.
    EXPECT_FALSE(p.Discover(true, listing));
    EXPECT_FALSE(p.OpenSession(1, true).has_value());
    // A module that appears later is loaded then.
    p.SetSharedLibPath(rig::sharedRig().ModulePath(kType));
    // Initialize may be called again after a failure and then loads the module.
    EXPECT_TRUE(p.Initialize()) << p.LastErrorText();
}

TEST(Pkcs11Session, OneSessionPerObject) {
    auto p = ready();
    auto first = p->OpenSession(1, true);
    ASSERT_TRUE(first.has_value()) << p->LastErrorText();
    // The second open fails even for another slot, because one object holds at most one session.
    EXPECT_FALSE(p->OpenSession(2, true).has_value());
    EXPECT_THAT(p->LastErrorText(), HasSubstr("PKCS11 session is already open."));
    // A moved session is still the one session; closing it frees the object.
    Session moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(p->OpenSession(2, true).has_value());
    EXPECT_TRUE(moved.CloseSession());
    auto second = p->OpenSession(2, true);
    EXPECT_TRUE(second.has_value()) << p->LastErrorText();
    // Destroying a session closes it, so slot 1 opens again right after.
    second.reset();  // destruction closes as well
    EXPECT_TRUE(p->OpenSession(1, true).has_value());
}

TEST(Pkcs11Session, OnlyListedSlotsAfterInitialize) {
    Pkcs11 fresh;
    fresh.SetSharedLibPath(rig::sharedRig().ModulePath(kType));
    EXPECT_FALSE(fresh.OpenSession(1, true).has_value());
    EXPECT_THAT(fresh.LastErrorText(), HasSubstr("not initialized"));

    auto p = ready();
    // 0 lies below this type's first slot, 3 lies past the two slots, and the third value is the
    // largest slot ID.
    for (CK_SLOT_ID id : {CK_SLOT_ID{0}, CK_SLOT_ID{3}, ~CK_SLOT_ID{0}}) {
        EXPECT_FALSE(p->OpenSession(id, true).has_value()) << id;
        EXPECT_THAT(p->LastErrorText(), HasSubstr("Did not find desired slot ID.")) << id;
    }
}

TEST(Pkcs11Discover, ReadsSlotsTokensAndFlags) {
    ShimScope shim(kType);
    // The surrounding spaces and the tab are trimmed from the listed description.
    shim.settings.description = "  ePass2003 \t";
    shim.settings.tokenFlags = {{"T562-b", CKF_USER_PIN_LOCKED | CKF_SO_PIN_FINAL_TRY}};
    // A token whose maximum PIN length is unavailable is listed with maxPinLen -1.
    shim.settings.maxPinUnavailable = {"T562-b"};
    shim.apply();
    auto p = ready();
    SlotListing listing;
    ASSERT_TRUE(p->Discover(true, listing)) << p->LastErrorText();
    ASSERT_EQ(listing.slot.size(), 2u);
    EXPECT_EQ(listing.slot[0].slotDescription, "ePass2003");
    ASSERT_TRUE(listing.slot[0].token.has_value());
    EXPECT_EQ(listing.slot[0].token->label, "T562-a");
    // The token's serial number is 16 characters long in the listing.
    EXPECT_EQ(listing.slot[0].token->serialNumber.size(), 16u);
    EXPECT_EQ(listing.slot[0].token->minPinLen, 4);
    EXPECT_EQ(listing.slot[0].token->maxPinLen, 255);
    const auto& b = *listing.slot[1].token;
    EXPECT_EQ(b.maxPinLen, -1);
    // SoftHSM2's own flags plus the two injected ones, in bit order.
    EXPECT_THAT(b.flags, ElementsAre("CKF_RNG", "CKF_LOGIN_REQUIRED", "CKF_USER_PIN_INITIALIZED",
                                     "CKF_RESTORE_KEY_NOT_NEEDED", "CKF_TOKEN_INITIALIZED",
                                     "CKF_USER_PIN_LOCKED", "CKF_SO_PIN_FINAL_TRY"));
}

TEST(Pkcs11Discover, UnavailableSlotTakesNoPosition) {
    ShimScope shim(kType);
    // The unavailable slot takes no position, so T562-a is still first. The slot's status is noted
    // in the error text.
    shim.settings.unavailableSlot = true;
    shim.apply();
    auto p = ready();
    SlotListing listing;
    ASSERT_TRUE(p->Discover(true, listing)) << p->LastErrorText();
    ASSERT_EQ(listing.slot.size(), 2u);
    EXPECT_EQ(listing.slot[0].token->label, "T562-a");
    EXPECT_THAT(p->LastErrorText(), HasSubstr("UNAVAILABLE"));
}

TEST(Pkcs11Discover, TheLastCallDecides) {
    {
        // The last query of the last slot fails: the slots are read, the discovery fails.
        ShimScope shim(kType);
        shim.settings.failLastMechanismInfo = true;
        shim.apply();
        auto p = ready();
        SlotListing listing;
        EXPECT_FALSE(p->Discover(true, listing));
        // The slots read before the failure stay in the listing, even though Discover returns
        // false.
        EXPECT_EQ(listing.slot.size(), 2u);
        EXPECT_THAT(p->LastErrorText(), HasSubstr("CKR_DEVICE_ERROR"));
    }
    {
        // The token information of the first slot fails: listed without token, the discovery holds.
        ShimScope shim(kType);
        shim.settings.failTokenInfo = {"T562-a"};
        shim.apply();
        auto p = ready();
        SlotListing listing;
        // A failed token query only drops that slot's token. The discovery's result comes from the
        // last call, which succeeded here.
        EXPECT_TRUE(p->Discover(true, listing)) << p->LastErrorText();
        ASSERT_EQ(listing.slot.size(), 2u);
        EXPECT_FALSE(listing.slot[0].token.has_value());
        EXPECT_TRUE(listing.slot[1].token.has_value());
    }
    {
        // ... of the last slot: that was its last call.
        ShimScope shim(kType);
        shim.settings.failTokenInfo = {"T562-b"};
        shim.apply();
        auto p = ready();
        SlotListing listing;
        EXPECT_FALSE(p->Discover(true, listing));
    }
}

TEST(Pkcs11Certs, ListLinksKeysAfterLoginAndKeepsReadableCerts) {
    auto p = ready();
    {
        auto s = p->OpenSession(2, true);
        ASSERT_TRUE(s.has_value()) << p->LastErrorText();
        ASSERT_TRUE(s->FindAllCerts()) << p->LastErrorText();
        ASSERT_EQ(s->NumCerts(), 3);
        // Private keys are invisible before the login.
        EXPECT_FALSE(s->GetCert(0)->hasPrivateKey());
        ASSERT_TRUE(s->Login(CKU_USER, "1234")) << p->LastErrorText();
        // Logging in when already logged in is reported as success.
        ASSERT_TRUE(s->Login(CKU_USER, "1234")) << "already logged in counts as success";
        // Listing again after the login links the private keys that were invisible before.
        ASSERT_TRUE(s->FindAllCerts()) << p->LastErrorText();
        const auto& made = rig::sharedRig().Token("T562-b");
        for (int i = 0; i < 3; ++i) {
            auto c = s->GetCert(i);
            ASSERT_TRUE(c.has_value());
            EXPECT_TRUE(c->hasPrivateKey()) << i;
            EXPECT_EQ(std::vector<std::uint8_t>(c->der().begin(), c->der().end()),
                      made.certs[i].der)
                << i;
        }
        // An index past the end and a negative index both fail with the same message.
        EXPECT_FALSE(s->GetCert(3).has_value());
        EXPECT_FALSE(s->GetCert(-1).has_value());
        EXPECT_THAT(p->LastErrorText(), HasSubstr("Index out of range"));
    }
    {
        ShimScope shim(kType);
        // One certificate's value fails to read, and FindAllCerts returns false. The other two are
        // kept in their order, so index 1 now holds the token's third certificate.
        shim.settings.failCertValue = 2;
        shim.apply();
        auto s = p->OpenSession(2, true);
        ASSERT_TRUE(s.has_value());
        EXPECT_FALSE(s->FindAllCerts());
        ASSERT_EQ(s->NumCerts(), 2);
        const auto& made = rig::sharedRig().Token("T562-b");
        const auto second = s->GetCert(1);
        EXPECT_EQ(std::vector<std::uint8_t>(second->der().begin(), second->der().end()),
                  made.certs[2].der);
    }
}

TEST(Pkcs11Sign, MatchesOpensslAndFailsWithoutKey) {
    auto p = ready();
    auto s = p->OpenSession(1, true);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->FindAllCerts());
    auto unlinked = s->GetCert(0);
    // Before the login no key is linked to the certificate, so no signer can be made.
    EXPECT_FALSE(s->SignerFor(*unlinked).has_value());
    EXPECT_THAT(p->LastErrorText(), HasSubstr("No private key"));

    ASSERT_TRUE(s->Login(CKU_USER, "1234"));
    ASSERT_TRUE(s->FindAllCerts());
    auto cert = s->GetCert(0);
    auto signer = s->SignerFor(*cert);
    ASSERT_TRUE(signer.has_value()) << p->LastErrorText();
    const std::string text = "data to sign";
    const std::vector<std::uint8_t> data(text.begin(), text.end());
    auto sig = signer->SignSha256(data);
    ASSERT_TRUE(sig.has_value()) << p->LastErrorText();
    // 256 bytes is the length of a signature made with a 2048-bit RSA key.
    EXPECT_EQ(sig->size(), 256u);
    const auto& made = rig::sharedRig().Token("T562-a").certs[0];
    // A byte-for-byte match with OpenSSL needs a deterministic scheme. The verify call checks the
    // signature against the certificate's key as well.
    EXPECT_EQ(*sig, rig::sharedRig().OpensslSign(made, data));
    EXPECT_TRUE(rig::SoftHsmRig::Verify(made.der, data, *sig));

    // A signer made earlier calls into the shim again, so the injected failure reaches C_Sign.
    ShimScope shim(kType);
    shim.settings.failSign = true;
    shim.apply();
    EXPECT_FALSE(signer->SignSha256(data).has_value());
    EXPECT_THAT(p->LastErrorText(), HasSubstr("C_Sign: CKR_DEVICE_ERROR"));
}

TEST(Pkcs11Pins, WrongPinSetPinAndInitPin) {
    auto p = ready();
    auto s = p->OpenSession(1, true);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->Login(CKU_USER, "0000"));
    EXPECT_THAT(p->LastErrorText(), HasSubstr("CKR_PIN_INCORRECT"));
    EXPECT_FALSE(s->loggedIn());
    ASSERT_TRUE(s->Login(CKU_USER, "1234"));
    // "123" is shorter than the token's minimum of 4, and the module refuses it.
    EXPECT_FALSE(s->SetPin("1234", "123"));
    EXPECT_THAT(p->LastErrorText(), HasSubstr("CKR_PIN_LEN_RANGE"));
    // The user PIN becomes 4321 here. The SO then sets it back to 1234, so later logins with 1234
    // keep working; the last login checks this.
    ASSERT_TRUE(s->SetPin("1234", "4321")) << p->LastErrorText();
    ASSERT_TRUE(s->CloseSession());

    auto so = p->OpenSession(1, true);
    ASSERT_TRUE(so->Login(CKU_SO, "12345678")) << p->LastErrorText();
    // 256 characters exceed the token's maximum of 255.
    EXPECT_FALSE(so->InitPin(std::string(256, '1')));
    ASSERT_TRUE(so->InitPin("1234")) << p->LastErrorText();
    ASSERT_TRUE(so->CloseSession());

    auto again = p->OpenSession(1, true);
    EXPECT_TRUE(again->Login(CKU_USER, "1234")) << p->LastErrorText();
}

// ---------------------------------------------------------------------------------------------

CertFacts certWith(std::vector<std::uint8_t> id, std::vector<std::uint8_t> subject,
                   std::vector<std::uint8_t> modulus) {
    // The last field marks the certificate as RSA. Only the non-RSA case below builds CertFacts
    // directly with false.
    return CertFacts{std::move(id), std::move(subject), std::move(modulus), true};
}
KeyFacts keyWith(CK_OBJECT_HANDLE h, std::vector<std::uint8_t> id,
                 std::vector<std::uint8_t> subject, std::vector<std::uint8_t> modulus,
                 CK_KEY_TYPE type = CKK_RSA) {
    return KeyFacts{h, type, std::move(id), std::move(subject), std::move(modulus)};
}

TEST(Pkcs11Link, RulesInOrder) {
    using V = std::vector<std::uint8_t>;
    // m1 and {0xA1} differ only by a leading zero byte, which the modulus rule ignores.
    const V s1{0x30, 1}, s2{0x30, 2}, m1{0x00, 0xA1}, m2{0xA2};
    struct Case {
        const char* what;
        std::vector<CertFacts> certs;
        std::vector<KeyFacts> keys;
        std::vector<std::optional<std::size_t>> want;
    };
    // want[i] is the index into keys for certificate i, or nullopt. The last resort takes the only
    // RSA key, and only when there is exactly one certificate. An EC key is passed over even when
    // its ID, subject and modulus all match.
    const std::vector<Case> cases = {
        {"same id first, although another key has the subject",
         {certWith({1}, s1, m1), certWith({2}, s1, m2)},
         {keyWith(10, {1}, s1, m1), keyWith(11, {2}, s1, m2)},
         {0, 1}},
        {"subject when the ids differ",
         {certWith({1}, s1, m1), certWith({2}, s2, m2)},
         {keyWith(10, {9}, s2, {}), keyWith(11, {8}, s1, {})},
         {1, 0}},
        {"modulus, leading zeros aside, when ids and subjects differ",
         {certWith({1}, s1, m1), certWith({2}, s2, m2)},
         {keyWith(10, {9}, {}, m2), keyWith(11, {8}, {}, {0xA1})},
         {1, 0}},
        {"the only RSA key of the only certificate",
         {certWith({1}, s1, m1)},
         {keyWith(10, {7}, s2, {0x55}), keyWith(11, {1}, s1, m1, CKK_EC)},
         {0}},
        {"no fallback with two certificates",
         {certWith({1}, s1, m1), certWith({2}, s2, m2)},
         {keyWith(10, {7}, {}, {0x55})},
         {std::nullopt, std::nullopt}},
        {"empty ids and subjects never match",
         {certWith({}, {}, m1), certWith({}, {}, m2)},
         {keyWith(10, {}, {}, {0x55}), keyWith(11, {}, {}, {0x66})},
         {std::nullopt, std::nullopt}},
        {"non-RSA certificates stay unlinked",
         {CertFacts{{1}, s1, {}, false}},
         {keyWith(10, {1}, s1, {})},
         {std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linkKeys(c.certs, c.keys), c.want) << c.what;
    }
}

}  // namespace
}  // namespace tavro::pkcs11
