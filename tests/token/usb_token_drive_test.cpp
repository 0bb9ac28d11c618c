// UsbTokenDrive against SoftHSM2 tokens of all five types behind the shim copies.

#include "token/usb_token_drive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <sstream>

#include "cert/cert_text.hpp"
#include "common/error_of.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"
#include "token/token_rig.hpp"
#include "util/aes.hpp"

namespace tavro::tokentest {
namespace {

using test::ErrorOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This is the type that most tests below use when they need only one.
constexpr RequestType k562 = kTypeTridium;

// The Log tests read this file back, so it must be the path the logger was given in DriveEnv.
std::string logPath() {
    return rig::sharedRig().Dir() + "/agent.log";
}

// No private key is written. The two trailing bytes make the stored value more than one
// certificate, so no decoder accepts it.
rig::CertObject garbageCert(int key, std::string id) {
    rig::CertObject c = rig::Cert(key, std::move(id));
    c.writeKey = false;
    c.trailing = {0x05, 0x00};  // after the DER: one certificate, then bytes that are none
    return c;
}

// A certificate whose subject the subject parser refuses: the read skips it.
rig::CertObject unreadableSubject(int key, std::string id) {
    rig::CertObject c = rig::Cert(key, std::move(id));
    // No key object is written, so only the certificate's listing and skipping are tested.
    c.writeKey = false;
    c.subject = {{"O", "Org"}};
    c.binaryAttribute = "2.5.4.3";  // a common name that is no text
    return c;
}

// Only the common name is set, so the tests can tell the certificates of one token apart by that
// name.
rig::CertObject namedCert(int key, std::string id, std::string cn) {
    rig::CertObject c = rig::Cert(key, std::move(id));
    c.subject = {{"CN", std::move(cn)}};
    return c;
}

// Runs once before any test. It provisions the per-type tokens and the scenario tokens. A scenario
// token is seen by a driver only while a ShimScope shows its label prefix. The scenario key
// numbers start at 10, above the 0 to 9 that keyA and keyB give five types.
class DriveEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        // The certificate has no key object at all; CertificateWithoutKeyCannotSign relies on
        // this.
        rig::CertObject noKey = rig::Cert(16);
        noKey.writeKey = false;

        // The key has no matching subject, so only the id "01" links it to its certificate.
        rig::CertObject linkById = namedCert(13, "01", "Link One");
        linkById.keySubject = false;
        rig::CertObject linkBySubject = namedCert(14, "02", "Link Two");
        // The key id "B2" differs from the certificate id "02", so only the subject links them.
        linkBySubject.keyId = "B2";
        rig::CertObject linkByModulus = namedCert(15, "03", "Link Three");
        // With both the id and the subject differing, only the key material, the modulus, links
        // this key to its certificate.
        linkByModulus.keyId = "B3";
        linkByModulus.keySubject = false;

        // In MIX-a the middle certificate has an unreadable subject, so it is skipped, and keys 11
        // serve both it and "Mix Two". The label "ID" has no "-a" so that
        // DescriptionRunsIntoTheLabel can show it alone.
        provision({
            rig::Token("MIX-a", {namedCert(10, "01", "Mix Zero"), unreadableSubject(11, "04"),
                                 namedCert(11, "03", "Mix Two")}),
            rig::Token("SKIP-a", {unreadableSubject(12, "01")}),
            rig::Token("TRAIL-a", {namedCert(17, "01", "Trail Zero"), garbageCert(17, "02")}),
            rig::Token("EMPTY-a"),
            rig::Token("ID"),
            rig::Token("LINK-a", {linkById, linkBySubject, linkByModulus}),
            rig::Token("NOKEY-a", {noKey}),
        });
        // The logger's console output goes to /dev/null, so the test output stays readable.
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        log::detail::SetOutputFds(devnull, devnull);
        // The level is debug so that the Log tests can find the debug diagnostics in the file.
        ASSERT_TRUE(log::InitLogger("debug", logPath()).has_value());
    }
};
// Registration happens during static initialisation, before main runs the tests. googletest owns
// the environment object after this call.
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DriveEnv);

// The made certificate of a token's certificate at a position.
const rig::MadeCert& made(const std::string& label, std::size_t i = 0) {
    // The rig's record of a certificate it made, including its DER, gives the expected values.
    return rig::sharedRig().Token(label).certs[i];
}

// The variant index is compared too, so two error types with the same code and message still count
// as different.
void expectError(const ErrorCode& got, const ErrorCode& want, const std::string& what = "") {
    EXPECT_EQ(got.Code(), want.Code()) << what;
    EXPECT_EQ(got.Error(), want.Error()) << what;
    EXPECT_EQ(got.variant().index(), want.variant().index()) << what;
}

// A failing envelope of the local API carries the error's code and message and an empty
// (monostate) result.
void expectEnvelope(const Response& got, const ErrorCode& want, const std::string& what = "") {
    EXPECT_EQ(got.Code, want.Code()) << what;
    EXPECT_EQ(got.Message, want.Error()) << what;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(got.Result)) << what;
}

// ---------------------------------------------------------------------------------------------
// Small rules

TEST(UsbTokenDrive, ComputeSlotByType) {
    // Types 562, 818 and 1586 add one to the position: 0 gives 1 and 2 gives 3. Types 1074 and
    // 1330 take the position as it is. The conversion to unsigned wraps, so -1 gives 0 for 562
    // (after adding one) and the maximum for 1074. The int64 maximum plus one gives 1<<63 for 818.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        RequestType type;
        std::int64_t position;
        std::uint64_t want;
    };
    for (const auto& c :
         std::vector<Case>{{562, 0, 1},
                           {818, 2, 3},
                           {1586, 0, 1},
                           {1074, 0, 0},
                           {1330, 3, 3},
                           {562, -1, 0},
                           {1074, -1, max},
                           {818, std::numeric_limits<std::int64_t>::max(), 1ULL << 63}}) {
        // computeSlot needs no module, so a path that loads nothing ("x.so") is enough.
        EXPECT_EQ(UsbTokenDrive("x.so", c.type).computeSlot(c.position), c.want)
            << c.type << " " << c.position;
    }
}

TEST(UsbTokenDrive, ParsePinFlags) {
    // CKF_RNG sets no PIN field.
    const std::vector<std::string> all = {"CKF_RNG",
                                          "CKF_USER_PIN_COUNT_LOW",
                                          "CKF_USER_PIN_FINAL_TRY",
                                          "CKF_USER_PIN_LOCKED",
                                          "CKF_USER_PIN_TO_BE_CHANGED",
                                          "CKF_SO_PIN_COUNT_LOW",
                                          "CKF_SO_PIN_FINAL_TRY",
                                          "CKF_SO_PIN_LOCKED",
                                          "CKF_SO_PIN_TO_BE_CHANGED"};
    const PinState s = parsePinFlags(all);
    EXPECT_TRUE(s.UserLocked && s.UserFinalTry && s.UserCountLow && s.UserToBeChanged &&
                s.SOLocked && s.SOFinalTry && s.SOCountLow);
    const std::vector<std::string> two = {"CKF_USER_PIN_LOCKED", "CKF_SO_PIN_FINAL_TRY",
                                          "CKF_SO_PIN_TO_BE_CHANGED"};
    const PinState t = parsePinFlags(two);
    EXPECT_TRUE(t.UserLocked && t.SOFinalTry);
    EXPECT_FALSE(t.UserFinalTry || t.UserCountLow || t.UserToBeChanged || t.SOLocked ||
                 t.SOCountLow);
    // Flag names carry no lengths, so MinLen keeps its zero default.
    EXPECT_EQ(t.MinLen, 0);
}

// ---------------------------------------------------------------------------------------------
// Every token type

class EveryType : public ::testing::TestWithParam<RequestType> {
  protected:
    RequestType t() const { return GetParam(); }
    UsbTokenDrive& d() const { return driver(GetParam()); }
    // The listing name of a token is this stem followed by its label. The stem drops the module
    // file name's last three characters.
    std::string stem() const {
        std::string m = rig::SoftHsmRig::ModuleName(t());
        return m.substr(0, m.size() - 3);
    }
};

// Position 0 is token "a" and position 1 is token "b", whatever slot numbers the module uses.
TEST_P(EveryType, ListsItsTokensInOrder) {
    const Response list = d().GetList();
    ASSERT_EQ(list.Code, 200) << list.Message;
    EXPECT_EQ(list.Message, "success");
    const auto& slots = std::get<SlotList>(list.Result);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].Slot, 0);
    EXPECT_EQ(slots[0].Name, stem() + labelA(t()));
    EXPECT_EQ(slots[1].Slot, 1);
    EXPECT_EQ(slots[1].Name, stem() + labelB(t()));

    const ResponseGeneric g = d().GetListG();
    ASSERT_EQ(g.Code, 200) << g.Message;
    ASSERT_TRUE(g.Result.has_value());
    ASSERT_EQ(g.Result->size(), 2u);
    for (const SlotInfo& s : *g.Result) {
        // The serial is 16 lowercase hex characters, and the two tokens' serials differ.
        EXPECT_THAT(s.Serial, ::testing::MatchesRegex("[0-9a-f]{16}"));
        EXPECT_FALSE(s.Pin.UserLocked || s.Pin.UserFinalTry || s.Pin.UserCountLow ||
                     s.Pin.SOLocked);
        // These are the token's own PIN length limits. With no flags set, every PIN state field is
        // false.
        EXPECT_EQ(s.Pin.MinLen, 4);
        EXPECT_EQ(s.Pin.MaxLen, 255);
    }
    EXPECT_NE((*g.Result)[0].Serial, (*g.Result)[1].Serial);
}

// The per-type tokens use a SAN email and a UID but no other registration source. RegNum therefore
// falls through to the UID, and Name contains the email.
TEST_P(EveryType, ReadsTheCertificateOfEachPosition) {
    for (std::int64_t slot : {0, 1}) {
        const auto& m = made(slot == 0 ? labelA(t()) : labelB(t()));
        auto certs = d().Certs(slot);
        ASSERT_TRUE(certs.has_value()) << certs.error().Error();
        ASSERT_EQ(certs->size(), 1u);
        const CertRes& c = *(*certs)[0];
        EXPECT_EQ(c.Type, t());
        EXPECT_EQ(c.Slot, slot);
        EXPECT_EQ(c.Index, 0);
        EXPECT_EQ(c.Cert64, b64(std::string(m.der.begin(), m.der.end())));
        EXPECT_EQ(c.Serial, cert::serialText(m.der));
        EXPECT_EQ(c.Certificate.SerialNumber, c.Serial);
        EXPECT_EQ(c.Certificate.CommonName,
                  "User " + std::to_string(t()) + (slot == 0 ? "a" : "b"));
        EXPECT_EQ(c.Certificate.UserId, "UID" + std::to_string(t()));
        EXPECT_EQ(c.Certificate.RegNum, "UID" + std::to_string(t()));
        EXPECT_THAT(c.Name, HasSubstr("user" + std::to_string(t()) + "@example.mn"));
        EXPECT_THAT(c.ExpireDate, HasSubstr("GMT"));
        EXPECT_GT(c.Certificate.NotValidAfter, c.Certificate.NotValidBefore);
        EXPECT_TRUE(c.Active);
        EXPECT_TRUE(c.Subject.empty());
    }
    // GetCert wraps the result of Certs for that slot in a local API envelope.
    const Response res = d().GetCert(request(1));
    ASSERT_EQ(res.Code, 200) << res.Message;
    EXPECT_EQ(std::get<CertList>(res.Result).at(0)->Serial,
              cert::serialText(made(labelB(t())).der));

    // ReadAll gives the records of every listed token, in slot order.
    auto all = d().ReadAll();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0]->Slot, 0);
    EXPECT_EQ((*all)[1]->Slot, 1);
}

// The signature is 344 base64 characters, which is 256 bytes. It equals OpenSSL's signature with
// the same key, and signing again gives the same text, so the signing has no random part.
TEST_P(EveryType, SignsWithTheCertificateKey) {
    const std::string data = "payload for type " + std::to_string(t());
    for (std::int64_t slot : {0, 1}) {
        const auto& m = made(slot == 0 ? labelA(t()) : labelB(t()));
        auto first = d().Sign(request(slot, 0, b64(data)));
        ASSERT_TRUE(first.has_value()) << first.error().Error();
        EXPECT_EQ(first->Signature.size(), 344u);
        const auto sig = unb64(first->Signature);
        EXPECT_TRUE(rig::SoftHsmRig::Verify(m.der, bytes(data), sig));
        EXPECT_EQ(sig, rig::sharedRig().OpensslSign(m, bytes(data)));
        EXPECT_EQ(first->Cert, cert::certificateText(m.der));
        // The certificate text ends each line with CRLF, as certificateText writes it.
        EXPECT_TRUE(first->Cert.ends_with("\r\n"));
        auto again = d().Sign(request(slot, 0, b64(data)));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->Signature, first->Signature);
    }
}

// The token data is "serial,key text,cipher". The key text is a version-4 UUID, and the cipher
// always gains padding. For example, 16 bytes of plain text give 32 bytes of cipher and 15 bytes
// give 16.
TEST_P(EveryType, EncryptsAndDecrypts) {
    const std::string plain = "secret text ✓ for " + std::to_string(t());
    auto enc = d().Encrypt(request(0, 0, b64(plain)));
    ASSERT_TRUE(enc.has_value()) << enc.error().Error();
    const auto& m = made(labelA(t()));
    EXPECT_EQ(enc->Cert, cert::certificateText(m.der));
    const auto c1 = enc->Data.find(',');
    const auto c2 = enc->Data.find(',', c1 + 1);
    ASSERT_NE(c2, std::string::npos) << enc->Data;
    EXPECT_EQ(enc->Data.substr(0, c1), cert::serialText(m.der));
    EXPECT_THAT(enc->Data.substr(c1 + 1, c2 - c1 - 1),
                ::testing::MatchesRegex(
                    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    const std::string cipher = enc->Data.substr(c2 + 1);
    EXPECT_THAT(cipher, ::testing::MatchesRegex("[A-Za-z0-9+/]+=*"));
    EXPECT_EQ(unb64(cipher).size(), 16 * (plain.size() / 16 + 1));

    auto dec = d().Decrypt(request(0, 0, enc->Data));
    ASSERT_TRUE(dec.has_value()) << dec.error().Error();
    EXPECT_EQ(dec->Data, plain);
    EXPECT_EQ(dec->Cert, enc->Cert);
    // Only the token that made it rebuilds the key: the other token's certificate fails its serial.
    auto other = d().Decrypt(request(1, 0, enc->Data));
    ASSERT_FALSE(other.has_value());
    EXPECT_TRUE(other.error().Is<CertValidError>());
}

// Slot 1 (token "b") is used so that token "a" never has its PIN changed. The reset with the PUK
// puts kPin back, and the tests that run after this one rely on that.
TEST_P(EveryType, ChangesAndUnblocksThePin) {
    const std::string name = getDeviceTypeName(t());
    SignatureRequest change = request(1);
    change.NewPin = "5678";
    const Response changed = d().ChangePin(change);
    ASSERT_EQ(changed.Code, 200) << changed.Message;
    EXPECT_EQ(std::get<std::string>(changed.Result), "Пин код амжилттай солигдлоо");
    EXPECT_TRUE(d().Sign(request(1, 0, b64("x"), "5678")).has_value());
    expectError(ErrorOf(d().Sign(request(1, 0, b64("x"), kPin))), InvalidPin{name, 1, 0});

    SignatureRequest reset = request(1);
    reset.PukCode = kPuk;
    reset.NewPin = kPin;
    const Response unblocked = d().ResetPin(reset);
    ASSERT_EQ(unblocked.Code, 200) << unblocked.Message;
    EXPECT_EQ(std::get<std::string>(unblocked.Result), "Пин код амжилттай шинэчилэгдлээ");
    EXPECT_TRUE(d().Sign(request(1, 0, b64("x"), kPin)).has_value());
}

// Each instance is named "type" followed by the type number.
INSTANTIATE_TEST_SUITE_P(AllTypes, EveryType, ::testing::ValuesIn(rig::SoftHsmRig::Types()),
                         [](const auto& info) { return "type" + std::to_string(info.param); });

// ---------------------------------------------------------------------------------------------
// Listing failures

TEST(UsbTokenDriveListing, NoModuleAtThePath) {
    // Each call reports the failure in its own way: GetList gives an InitError with code 1005 and
    // GetListG gives 500 with the path. ReadAll gives DeviceNotFound and Certs a nameless
    // OpenSessionError, while Sign gives an OpenSessionError with the name and slot 0.
    UsbTokenDrive d(rig::sharedRig().LibDir() + "/missing.so", k562);
    const std::string name = getDeviceTypeName(k562);
    const Response list = d.GetList();
    expectEnvelope(list, InitError{name, "Initialize алдаа"});
    EXPECT_EQ(list.Code, 1005);
    const ResponseGeneric g = d.GetListG();
    EXPECT_EQ(g.Code, 500);
    EXPECT_THAT(g.Message, HasSubstr("missing.so"));
    EXPECT_FALSE(g.Result.has_value());
    expectError(ErrorOf(d.ReadAll()), DeviceNotFound{});
    expectError(ErrorOf(d.Certs(0)), OpenSessionError{});
    expectError(ErrorOf(d.Sign(request(0, 0, b64("x")))), OpenSessionError{name, 0});
    // The message is that of the nameless error, which reads slot 0 and not the requested 2.
    const Response cert = d.GetCert(request(2));
    EXPECT_EQ(cert.Code, 500);
    EXPECT_EQ(cert.Message, OpenSessionError{}.Error());
}

// A working module still refuses to sign and encrypt until GetList has run once. This is why
// driver() lists each driver as soon as it makes it.
TEST(UsbTokenDriveListing, NothingOpensBeforeTheFirstListing) {
    UsbTokenDrive fresh(rig::sharedRig().ModulePath(k562), k562);
    const std::string name = getDeviceTypeName(k562);
    expectError(ErrorOf(fresh.Sign(request(0, 0, b64("x")))), OpenSessionError{name, 0});
    expectError(ErrorOf(fresh.Encrypt(request(0, 0, b64("x")))), OpenSessionError{name, 0});
    ASSERT_EQ(fresh.GetList().Code, 200);
    EXPECT_TRUE(fresh.Sign(request(0, 0, b64("x"))).has_value());
}

// The module loads, but the shim makes its initialisation fail. GetListG then reports the PKCS#11
// return value's name.
TEST(UsbTokenDriveListing, ModuleThatFailsToInitialize) {
    ShimScope shim(kTypeNewcompass);
    shim.settings.failInitialize = true;
    shim.apply();
    UsbTokenDrive d(rig::sharedRig().ModulePath(kTypeNewcompass), kTypeNewcompass);
    const Response list = d.GetList();
    expectEnvelope(list, InitError{"Нью Компас", "Initialize алдаа"});
    const ResponseGeneric g = d.GetListG();
    EXPECT_EQ(g.Code, 500);
    EXPECT_THAT(g.Message, HasSubstr("CKR_GENERAL_ERROR"));
    EXPECT_FALSE(g.Result.has_value());
}

// No label starts with "NONE-", so the module shows no token at all.
TEST(UsbTokenDriveListing, NoTokenPresent) {
    ShimScope shim(k562);
    shim.show("NONE-");
    UsbTokenDrive& d = driver(k562);
    const Response list = d.GetList();
    expectEnvelope(list, DeviceNotFound{"Тридум", 0});
    EXPECT_EQ(list.Code, 1001);
    const ResponseGeneric g = d.GetListG();
    EXPECT_EQ(g.Code, 1001);
    EXPECT_EQ(g.Message, DeviceNotFound{}.Error());
    EXPECT_FALSE(g.Result.has_value());
    expectError(ErrorOf(d.ReadAll()), DeviceNotFound{});
    // A slot position without a token: the records made without a name say slot 0.
    const Response cert = d.GetCert(request(3));
    EXPECT_EQ(cert.Code, 500);
    EXPECT_EQ(cert.Message, OpenSessionError{}.Error());
    EXPECT_THAT(cert.Message, HasSubstr("[slot: 0]"));
    // Resetting a PIN with no token also fails with the nameless open-session error.
    SignatureRequest reset = request(3);
    reset.PukCode = kPuk;
    reset.NewPin = kPin;
    expectEnvelope(d.ResetPin(reset), OpenSessionError{});
}

// A slot without a token comes first in the module's list, yet position 0 still reaches token "a",
// so empty slots take no position. The ShimScope ends with each loop round, which restores the
// defaults before the next type.
TEST(UsbTokenDriveListing, UnavailableSlotBeforeTheTokens) {
    for (RequestType t : {k562, kTypeETpkcs11}) {
        ShimScope shim(t);
        shim.settings.unavailableSlot = true;
        shim.apply();
        const Response list = driver(t).GetList();
        ASSERT_EQ(list.Code, 200) << list.Message;
        const auto& slots = std::get<SlotList>(list.Result);
        ASSERT_EQ(slots.size(), 2u);
        EXPECT_THAT(slots[0].Name, HasSubstr(labelA(t)));
        auto certs = driver(t).Certs(0);
        ASSERT_TRUE(certs.has_value()) << certs.error().Error();
        EXPECT_EQ((*certs)[0]->Serial, cert::serialText(made(labelA(t)).der));
    }
}

// Only token "a" carries the flags, so token "b" keeps a clean PIN state.
TEST(UsbTokenDriveListing, PinStateFromTheTokenFlags) {
    ShimScope shim(kTypeMonpass);
    shim.settings.tokenFlags = {
        {labelA(kTypeMonpass), 0x40000 /*user PIN locked*/ | 0x200000 /*SO final try*/}};
    shim.apply();
    const ResponseGeneric g = driver(kTypeMonpass).GetListG();
    ASSERT_EQ(g.Code, 200);
    const PinState& a = (*g.Result)[0].Pin;
    EXPECT_TRUE(a.UserLocked);
    EXPECT_TRUE(a.SOFinalTry);
    EXPECT_FALSE(a.UserFinalTry || a.UserCountLow || a.UserToBeChanged || a.SOLocked ||
                 a.SOCountLow);
    const PinState& b = (*g.Result)[1].Pin;
    EXPECT_FALSE(b.UserLocked || b.SOFinalTry);
    // The local API's list carries no PIN state.
    const Response list = driver(kTypeMonpass).GetList();
    EXPECT_FALSE(std::get<SlotList>(list.Result)[0].Pin.UserLocked);
}

// When token information fails, the name falls back to a fixed text without the label, the serial
// is empty and both limits are 0. When only the maximum is unavailable, MaxLen is -1 and MinLen
// keeps 4.
TEST(UsbTokenDriveListing, TokenInformationMissingOrPartial) {
    ShimScope shim(k562);
    shim.settings.failTokenInfo = {labelA(k562)};
    shim.settings.maxPinUnavailable = {labelB(k562)};
    shim.apply();
    const ResponseGeneric g = driver(k562).GetListG();
    ASSERT_EQ(g.Code, 200) << g.Message;
    const SlotInfo& a = (*g.Result)[0];
    EXPECT_EQ(a.Name, "ep2003");
    EXPECT_EQ(a.Serial, "");
    EXPECT_EQ(a.Pin.MinLen, 0);
    EXPECT_EQ(a.Pin.MaxLen, 0);
    const SlotInfo& b = (*g.Result)[1];
    EXPECT_EQ(b.Pin.MinLen, 4);
    EXPECT_EQ(b.Pin.MaxLen, -1);
}

// One failing query, the last mechanism information, makes the whole listing report no device.
TEST(UsbTokenDriveListing, FailingLastQueryMeansNoDevice) {
    ShimScope shim(kTypeEpass3003auto);
    shim.settings.failLastMechanismInfo = true;
    shim.apply();
    UsbTokenDrive& d = driver(kTypeEpass3003auto);
    expectEnvelope(d.GetList(), DeviceNotFound{"Нью Компас Кэй 1", 0});
    EXPECT_EQ(d.GetListG().Code, 1001);
    expectError(ErrorOf(d.ReadAll()), DeviceNotFound{});
}

// The slot description and the label are joined with no separator. The prefix "ID" shows only the
// token labelled "ID".
TEST(UsbTokenDriveListing, DescriptionRunsIntoTheLabel) {
    ShimScope shim(k562);
    shim.settings.description = "ePass2003";
    shim.show("ID");
    const Response list = driver(k562).GetList();
    ASSERT_EQ(list.Code, 200);
    EXPECT_EQ(std::get<SlotList>(list.Result).at(0).Name, "ePass2003ID");
}

// ---------------------------------------------------------------------------------------------
// Certificate read

TEST(UsbTokenDriveCerts, SkippedCertificatesKeepTheirPositions) {
    // Index 1 has an unreadable subject and is skipped, but each record keeps its object position,
    // so the records' indexes are 0 and 2.
    ShimScope shim(k562);
    shim.show("MIX-");
    auto certs = driver(k562).Certs(0);
    ASSERT_TRUE(certs.has_value()) << certs.error().Error();
    ASSERT_EQ(certs->size(), 2u);
    EXPECT_EQ((*certs)[0]->Index, 0);
    EXPECT_EQ((*certs)[0]->Certificate.CommonName, "Mix Zero");
    EXPECT_EQ((*certs)[1]->Index, 2);
    EXPECT_EQ((*certs)[1]->Certificate.CommonName, "Mix Two");
    // Signing takes the index as it is: index 2 is the third object.
    const std::string data = "mix";
    auto sig = driver(k562).Sign(request(0, 2, b64(data)));
    ASSERT_TRUE(sig.has_value()) << sig.error().Error();
    EXPECT_TRUE(rig::SoftHsmRig::Verify(made("MIX-a", 2).der, bytes(data), unb64(sig->Signature)));
}

// One certificate value that cannot be read fails the whole read, so Sign and Decrypt fail too,
// before any index or data is looked at.
TEST(UsbTokenDriveCerts, UnreadableCertificateFailsTheList) {
    ShimScope shim(k562);
    shim.settings.failCertValue = 2;
    shim.show("MIX-");
    expectError(ErrorOf(driver(k562).Certs(0)), FindAllCertError{});
    const Response res = driver(k562).GetCert(request(0));
    EXPECT_EQ(res.Code, 500);
    EXPECT_EQ(res.Message, FindAllCertError{}.Error());
    expectError(ErrorOf(driver(k562).Sign(request(0, 0, b64("x")))), FindAllCertError{"Тридум", 0});
    expectError(ErrorOf(driver(k562).Decrypt(request(0, 0, "a,b,c"))),
                FindAllCertError{"Тридум", 0});
}

TEST(UsbTokenDriveCerts, BytesAfterTheCertificateFailTheList) {
    // No decoder of ours takes such a value as a certificate, so the list fails as for an
    // unreadable value, and no operation uses a certificate without its texts (encryption would
    // write token data with an empty serial).
    ShimScope shim(k562);
    shim.show("TRAIL-");
    expectError(ErrorOf(driver(k562).Certs(0)), FindAllCertError{});
    // Index 1 is the trailing-bytes certificate. The list fails before that index is chosen, so
    // the error names the token.
    expectError(ErrorOf(driver(k562).Encrypt(request(0, 1, b64("x")))),
                FindAllCertError{"Тридум", 0});
}

// With the only certificate skipped, the read succeeds with an empty list, serialised as an empty
// JSON array rather than null.
TEST(UsbTokenDriveCerts, OnlyCertificateSkippedGivesAnEmptyList) {
    ShimScope shim(k562);
    shim.show("SKIP-");
    const Response res = driver(k562).GetCert(request(0));
    ASSERT_EQ(res.Code, 200) << res.Message;
    EXPECT_TRUE(std::get<CertList>(res.Result).empty());
    EXPECT_THAT(ReturnRes(res), HasSubstr(R"("result":[])"));
}

// Certs and GetCert fail with CertNotFound, but ReadAll succeeds with an empty list. Sign's error
// names the token and slot, while Encrypt's does not.
TEST(UsbTokenDriveCerts, TokenWithoutCertificates) {
    ShimScope shim(k562);
    shim.show("EMPTY-");
    auto& d = driver(k562);
    EXPECT_TRUE(ErrorOf(d.Certs(0)).Is<CertNotFound>());
    const Response res = d.GetCert(request(0));
    EXPECT_EQ(res.Code, 500);
    EXPECT_EQ(res.Message, CertNotFound{}.Error());
    EXPECT_THAT(res.Message, HasSubstr("Сертификат олдсонгүй"));
    auto all = d.ReadAll();
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->empty());
    expectError(ErrorOf(d.Sign(request(0, 0, b64("x")))), CertNotFound{"Тридум", 0});
    expectError(ErrorOf(d.Encrypt(request(0, 0, b64("x")))), CertNotFound{});
}

// Each of the three certificates must find its key through a different link, as set up in
// DriveEnv.
TEST(UsbTokenDriveCerts, KeysLinkedByIdSubjectAndModulus) {
    ShimScope shim(k562);
    shim.show("LINK-");
    const std::string data = "linked";
    for (std::int64_t i = 0; i < 3; ++i) {
        auto sig = driver(k562).Sign(request(0, i, b64(data)));
        ASSERT_TRUE(sig.has_value()) << i << ": " << sig.error().Error();
        EXPECT_TRUE(rig::SoftHsmRig::Verify(made("LINK-a", static_cast<std::size_t>(i)).der,
                                            bytes(data), unb64(sig->Signature)))
            << i;
    }
}

// All three operations fail with ServerError, and Decrypt fails even on junk token data because
// the key lookup comes first.
TEST(UsbTokenDriveCerts, CertificateWithoutKeyCannotSign) {
    ShimScope shim(k562);
    shim.show("NOKEY-");
    auto& d = driver(k562);
    expectError(ErrorOf(d.Sign(request(0, 0, b64("x")))), ServerError{});
    expectError(ErrorOf(d.Encrypt(request(0, 0, b64("x")))), ServerError{});
    expectError(ErrorOf(d.Decrypt(request(0, 0, "a,b,c"))), ServerError{});
    // The certificate itself is listed.
    EXPECT_EQ(d.Certs(0)->size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Signing and PIN failures, bad input

TEST(UsbTokenDriveSign, FailuresGiveTheirRecords) {
    // The PIN is checked before the data, and it is used as given. A PIN holding NUL bytes is not
    // cut at the first zero, and an empty PIN is refused. Bad indexes give a nameless
    // CertNotFound, while bad slots name the requested slot. The base64 check refuses missing
    // padding, the URL alphabet and inner blanks, yet the last calls below show that line breaks
    // inside are accepted.
    const std::string name = "Тридум";
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        SignatureRequest req;
        ErrorCode want;
    };
    const std::vector<Case> cases = {
        {"wrong PIN", request(0, 0, b64("x"), "975310"), InvalidPin{name, 0, 0}},
        {"wrong PIN before bad data", request(0, 0, "not base64", "975310"),
         InvalidPin{name, 0, 0}},
        {"PIN with NUL bytes",
         request(0, 0, b64("x"),
                 std::string("12\0"
                             "34",
                             5)),
         InvalidPin{name, 0, 0}},
        {"10 kB PIN", request(0, 0, b64("x"), std::string(10240, '7')), InvalidPin{name, 0, 0}},
        {"empty PIN", request(0, 0, b64("x"), ""), InvalidPin{name, 0, 0}},
        {"index one past the end", request(0, 1, b64("x")), CertNotFound{}},
        {"negative index", request(0, -1, b64("x")), CertNotFound{}},
        {"huge index", request(0, big, b64("x")), CertNotFound{}},
        {"slot without token", request(5, 0, b64("x")), OpenSessionError{name, 5}},
        {"negative slot", request(-1, 0, b64("x")), OpenSessionError{name, -1}},
        {"huge slot", request(big, 0, b64("x")), OpenSessionError{name, big}},
        {"data without padding", request(0, 0, "aGVsbG8"), BadRequest{}},
        {"URL alphabet", request(0, 0, "-_-_"), BadRequest{}},
        {"blank inside", request(0, 0, "aGVs bG8="), BadRequest{}},
    };
    for (const auto& c : cases) {
        auto res = driver(k562).Sign(c.req);
        ASSERT_FALSE(res.has_value()) << c.what;
        expectError(res.error(), c.want, c.what);
    }
    // Every failure closed its session: the next operation opens one.
    EXPECT_TRUE(driver(k562).Sign(request(0, 0, "aGVs\r\nbG8=")).has_value());
    EXPECT_TRUE(driver(k562).Sign(request(0, 0, "")).has_value()) << "empty data signs";
}

// Encryption also fails, because it signs the key text with the token.
TEST(UsbTokenDriveSign, TokenThatFailsToSign) {
    ShimScope shim(k562);
    shim.settings.failSign = true;
    shim.apply();
    expectError(ErrorOf(driver(k562).Sign(request(0, 0, b64("x")))), ServerError{});
    expectError(ErrorOf(driver(k562).Encrypt(request(0, 0, b64("x")))), ServerError{});
}

// Slot 1 is used, as in ChangesAndUnblocksThePin. A new PIN of 3 characters is below the minimum
// of 4, and one of 256 is above the maximum of 255. A PUK holding a NUL is not cut to its correct
// first four digits. ResetPin on a missing token gives a nameless error with code 1006, while
// ChangePin names the token and slot.
TEST(UsbTokenDrivePin, FailuresGiveTheirEnvelopes) {
    const std::string name = "Тридум";
    auto& d = driver(k562);
    auto req = [](std::int64_t slot, std::string pin, std::string newPin, std::string puk = kPuk) {
        SignatureRequest r = request(slot, 0, "", std::move(pin));
        r.NewPin = std::move(newPin);
        r.PukCode = std::move(puk);
        return r;
    };
    expectEnvelope(d.ChangePin(req(1, "975310", "5678")), InvalidPin{name, 1, 0}, "wrong PIN");
    expectEnvelope(d.ChangePin(req(1, kPin, "123")), InvalidChangePin{name, "SetPin алдаа"},
                   "new PIN too short");
    expectEnvelope(d.ChangePin(req(1, kPin, std::string(256, '5'))),
                   InvalidChangePin{name, "SetPin алдаа"}, "new PIN too long");
    expectEnvelope(d.ChangePin(req(7, kPin, "5678")), OpenSessionError{name, 7}, "no token");
    expectEnvelope(d.ResetPin(req(1, "", "5678", "87654321")), InvalidPuk{}, "wrong PUK");
    expectEnvelope(d.ResetPin(req(1, "", "5678",
                                  std::string("1234\0"
                                              "5678",
                                              9))),
                   InvalidPuk{}, "PUK with NUL");
    expectEnvelope(d.ResetPin(req(1, "", std::string(256, '5'))),
                   InvalidChangePin{name, "InitPin алдаа"}, "new PIN refused");
    expectEnvelope(d.ResetPin(req(7, "", "5678")), OpenSessionError{}, "no token");
    EXPECT_EQ(d.ResetPin(req(7, "", "5678")).Code, 1006);
    // The PIN is unchanged by all of it.
    EXPECT_TRUE(d.Sign(request(1, 0, b64("x"), kPin)).has_value());
}

// ---------------------------------------------------------------------------------------------
// Token encryption

class Encryption : public ::testing::Test {
  protected:
    UsbTokenDrive& d() { return driver(k562); }
    std::string serial() { return cert::serialText(made(labelA(k562)).der); }
    std::string encrypt(std::string_view plain) {
        auto enc = d().Encrypt(request(0, 0, b64(plain)));
        EXPECT_TRUE(enc.has_value()) << enc.error().Error();
        return enc ? enc->Data : std::string();
    }
    std::expected<EncDecRes, ErrorCode> decrypt(const std::string& data) {
        return d().Decrypt(request(0, 0, data));
    }
    // getline drops a final empty field, so "a,b," gives two fields.
    static std::vector<std::string> split(const std::string& s) {
        std::vector<std::string> out;
        std::stringstream in(s);
        std::string f;
        while (std::getline(in, f, ',')) out.push_back(f);
        return out;
    }
};

// An empty plain text encrypts to one 16-byte padding block: 24 base64 characters, ending in "=="
// because 16 is one more than a multiple of 3.
TEST_F(Encryption, EmptyDataIsOnePaddingBlock) {
    const auto f = split(encrypt(""));
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[2].size(), 24u);
    EXPECT_TRUE(f[2].ends_with("=="));
    auto dec = decrypt(f[0] + "," + f[1] + "," + f[2]);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->Data, "");
}

// Padding is required, only the standard alphabet is allowed, and nothing may follow the padding.
// Line breaks are skipped, so the last call gives "hello".
TEST_F(Encryption, RequestDataMustBePaddedStandardBase64) {
    for (const char* data : {"aGVsbG8", "-_-_", "aGVsbG8=x", "%%%%"}) {
        auto enc = d().Encrypt(request(0, 0, data));
        ASSERT_FALSE(enc.has_value()) << data;
        expectError(enc.error(), BadRequest{}, data);
    }
    auto enc = d().Encrypt(request(0, 0, "aGVs\r\nbG8=\n"));
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(decrypt(enc->Data)->Data, "hello");
}

// The token data must have exactly three fields. The serial must match exactly, with no case
// folding and no trimming. "AAAA" decodes to 3 bytes, which is not a whole 16-byte block.
TEST_F(Encryption, TokenDataTextChecks) {
    const auto f = split(encrypt("hello"));
    ASSERT_EQ(f.size(), 3u);
    std::string lower = f[0];
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string what;
        std::string data;
        ErrorCode want;
    };
    const std::vector<Case> cases = {
        {"two fields", f[0] + "," + f[1], DataFormatError{}},
        {"four fields", f[0] + "," + f[1] + "," + f[2] + ",x", DataFormatError{}},
        {"comma in the cipher text",
         f[0] + "," + f[1] + "," + f[2].substr(0, 4) + "," + f[2].substr(4), DataFormatError{}},
        {"no comma", "x", DataFormatError{}},
        {"serial in lower case", lower + "," + f[1] + "," + f[2], CertValidError{}},
        {"blank before the serial", " " + f[0] + "," + f[1] + "," + f[2], CertValidError{}},
        {"serial of another certificate",
         cert::serialText(made(labelB(k562)).der) + "," + f[1] + "," + f[2], CertValidError{}},
        {"cipher text of no whole block", f[0] + "," + f[1] + ",AAAA", DataFormatError{}},
    };
    for (const auto& c : cases) {
        auto dec = decrypt(c.data);
        ASSERT_FALSE(dec.has_value()) << c.what;
        expectError(dec.error(), c.want, c.what);
    }
    // The PIN is checked before the data is looked at.
    expectError(ErrorOf(d().Decrypt(request(0, 0, "x", "975310"))), InvalidPin{"Тридум", 0, 0});
}

// Characters outside the standard alphabet are skipped wherever they appear. Text after a leading
// '=' is not read, as "=AAAA" shows. A cipher with nothing readable decrypts to an empty string
// instead of failing.
TEST_F(Encryption, LenientCipherText) {
    const auto f = split(encrypt("lenient reading of the cipher text"));
    ASSERT_EQ(f.size(), 3u);
    const std::string head = f[0] + "," + f[1] + ",";
    std::string noisy;
    for (std::size_t i = 0; i < f[2].size(); ++i) {
        noisy += f[2][i];
        if (i % 7 == 3) noisy += "\r\n -_*";
    }
    for (const std::string& cipher : {f[2], noisy, "  " + f[2] + "\n", f[2] + "&#xd;"}) {
        auto dec = decrypt(head + cipher);
        ASSERT_TRUE(dec.has_value()) << cipher;
        EXPECT_EQ(dec->Data, "lenient reading of the cipher text") << cipher;
    }
    for (const char* cipher : {"", "====", "=AAAA", "-_-"}) {
        auto dec = decrypt(head + cipher);
        ASSERT_TRUE(dec.has_value()) << cipher;
        EXPECT_EQ(dec->Data, "") << cipher;
    }
}

// Decryption signs the key text with the token key and uses the base64 signature as the AES key.
// So any text works as the key text: a cipher made with AesEncrypt under that signature decrypts.
TEST_F(Encryption, KeyTextDecidesTheKey) {
    const auto f = split(encrypt("keyed data"));
    ASSERT_EQ(f.size(), 3u);
    // A changed key text gives another key: the wrong bytes come back as text, with no error.
    std::string other = f[1];
    other[0] = other[0] == 'a' ? 'b' : 'a';
    auto wrong = decrypt(f[0] + "," + other + "," + f[2]);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_NE(wrong->Data, "keyed data");

    // Any key text works when it is the text that was signed.
    const std::string signature = b64([&] {
        const auto sig =
            rig::sharedRig().OpensslSign(made(labelA(k562)), bytes("not a uuid; just text"));
        return std::string(sig.begin(), sig.end());
    }());
    const std::string plain = "under a chosen key";
    const auto cipher = util::AesEncrypt(bytes(plain), signature);
    ASSERT_TRUE(cipher.has_value());
    auto dec = decrypt(serial() + ",not a uuid; just text," + *cipher);
    ASSERT_TRUE(dec.has_value()) << dec.error().Error();
    EXPECT_EQ(dec->Data, plain);
}

// Decryption succeeds, but the returned text ends at the first zero byte: "ab\0cd" comes back as
// "ab".
TEST_F(Encryption, TextEndsAtTheFirstZeroByte) {
    const std::string plain("ab\0cd", 5);
    auto dec = decrypt(encrypt(plain));
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->Data, "ab");
}

// ---------------------------------------------------------------------------------------------
// Log lines

std::vector<nlohmann::json> logEntries() {
    std::ifstream in(logPath());
    std::vector<nlohmann::json> out;
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

// The last entry with this message among those written after the first `skip` entries: the tests
// before share the log, and a line of theirs must not stand in for one the call under test owes.
std::optional<nlohmann::json> lastEntry(std::string_view msg, std::size_t skip) {
    std::optional<nlohmann::json> found;
    const auto entries = logEntries();
    for (std::size_t i = skip; i < entries.size(); ++i) {
        if (entries[i].value("msg", "") == msg) found = entries[i];
    }
    return found;
}

// The messages are matched exactly. The one from Certs ends in a space and the one from Sign does
// not.
TEST(UsbTokenDriveLog, DiagnosticsAtDebugAndNoSecrets) {
    driver(k562).GetList();
    // The count is taken after the listing, so the listing's own entries are not searched.
    std::size_t before = logEntries().size();
    ASSERT_FALSE(driver(k562).Certs(9).has_value());
    auto certsLine = lastEntry("pkcs11.OpenSession() error ", before);
    ASSERT_TRUE(certsLine.has_value());
    EXPECT_EQ(certsLine->value("level", ""), "debug");
    EXPECT_THAT(certsLine->value("error", ""), HasSubstr("Did not find desired slot ID."));

    before = logEntries().size();
    ASSERT_FALSE(driver(k562).Sign(request(9, 0, b64("x"))).has_value());
    auto signLine = lastEntry("pkcs11.OpenSession() error", before);
    ASSERT_TRUE(signLine.has_value());
    // Sign at position 9 asks the module for slot 10, because computeSlot adds one for this type.
    EXPECT_THAT(signLine->value("error", ""), HasSubstr("slotId: 10"));

    UsbTokenDrive missing(rig::sharedRig().LibDir() + "/missing.so", k562);
    before = logEntries().size();
    missing.GetList();
    auto initLine = lastEntry("pkcs11.Initialize() error: ", before);
    ASSERT_TRUE(initLine.has_value());
    EXPECT_THAT(initLine->value("error", ""), HasSubstr("missing.so"));

    // This call uses a wrong PIN and changes nothing. The next one uses the right PIN with a new
    // PIN of 3 characters, which is too short, so the PIN stays kPin.
    SignatureRequest change = request(1, 0, "", "86420864");
    change.NewPin = "97531975";
    driver(k562).ChangePin(change);
    change.Pin = kPin;
    change.NewPin = "135";
    before = logEntries().size();
    driver(k562).ChangePin(change);
    ASSERT_TRUE(lastEntry("pkcs11.SetPin() error", before).has_value());

    {
        ShimScope shim(k562);
        shim.show("NOKEY-");
        before = logEntries().size();
        driver(k562).Decrypt(request(0, 0, "a,b,c"));
        auto keyLine = lastEntry("pkcs11.SetX509Cert() error", before);
        ASSERT_TRUE(keyLine.has_value());
        // A key missing for a listed certificate is logged at error level, unlike the debug
        // diagnostics above.
        EXPECT_EQ(keyLine->value("level", ""), "error");
    }

    // The whole log is read, including the lines of earlier tests, which used "975310" as their
    // wrong PIN.
    std::ifstream in(logPath());
    std::stringstream all;
    all << in.rdbuf();
    // Neither the PINs of the requests above nor those of the other tests reach the log.
    for (const char* secret : {"86420864", "97531975", "975310"}) {
        EXPECT_THAT(all.str(), ::testing::Not(HasSubstr(secret))) << secret;
    }
}

}  // namespace
}  // namespace tavro::tokentest
