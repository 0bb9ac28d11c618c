// Our PC/SC object against a private pcscd with vpcd readers, virtual cards and the test reader
// driver that answers the reader attributes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winscard.h>

#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "pcsc/scard.hpp"
#include "rigs/pcsc/rig_fixture.hpp"

namespace tavro::pcsc {
namespace {

using rig::Bytes;
using rig::PcscdRig;
using ::testing::HasSubstr;
using ::testing::Not;

// The name pcscd gives to the one test reader that the fixture adds. Tests look it up in listings
// and pass it to SCardConnect.
const char* kTestReader = "Tavro Test Reader 0 00 00";

// Builds a virtual card from an ATR and the rig's default identity. With no argument the card
// answers with rig::kAtr20a, and several tests compare listings against that value.
rig::CardProfile Profile(const char* atr = rig::kAtr20a) {
    return rig::ProfileFor(atr, rig::DefaultIdentity());
}

// Linear search by exact reader name that returns nullptr when no entry matches, so callers assert
// the pointer before using it. The pointer points into l and is valid only while l lives.
const ReaderEntry* Find(const ReaderListing& l, const std::string& name) {
    for (const auto& e : l.reader) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// Starts the rig with the vpcd readers plus one test reader. Each test then gets an SCard that
// already holds a context.
class ScardRig : public rig::PcscRigTest {
  protected:
    rig::RigOptions Options() const override {
        rig::RigOptions o;
        // Judging by how the listing test reads them back, the fields are vendor name, serial
        // number, system name, ATR in hex, and whether a card is present.
        o.testReaders.push_back({"Tavro Labs", "0A1B2C", "usb:1234/5678", "3B0401020304", true});
        return o;
    }
    void SetUp() override {
        rig::PcscRigTest::SetUp();
        // Returning here keeps a skip decided by the base SetUp from turning into an assertion
        // failure against a rig that was not set up.
        if (IsSkipped()) return;
        ASSERT_TRUE(scard.EstablishContext()) << scard.LastErrorText();
    }
    // There is one object per test, so an open connection or the last error text never carries
    // over into another test.
    SCard scard;
};

// A card sits only in vpcd reader 1. The listing must show three readers in this order: the two
// vpcd readers, then the test reader.
TEST_F(ScardRig, ListingGivesStatesAndTheAttributesThatCouldBeRead) {
    InsertCard(Profile(), 1);
    auto l = scard.FindSmartcards();
    ASSERT_TRUE(l) << scard.LastErrorText();
    ASSERT_EQ(l->reader.size(), 3u);
    EXPECT_EQ(l->reader[0].name, PcscdRig::VpcdReader(0));
    EXPECT_EQ(l->reader[1].name, PcscdRig::VpcdReader(1));
    EXPECT_EQ(l->reader[2].name, kTestReader);

    // An empty reader leaves every optional unset, not set to an empty string. The listing does
    // not try to read attributes there.
    const ReaderEntry& empty = l->reader[0];
    EXPECT_EQ(empty.state, "empty");
    EXPECT_FALSE(empty.atr || empty.vendorName || empty.serialNumber || empty.systemName);

    // vpcd answers none of the reader attributes; the ATR comes from the card's status then.
    const ReaderEntry& vpcd = l->reader[1];
    EXPECT_THAT(vpcd.state, HasSubstr("present"));
    EXPECT_EQ(vpcd.atr, rig::kAtr20a);
    EXPECT_FALSE(vpcd.vendorName || vpcd.serialNumber || vpcd.systemName);

    // The test reader's driver answers all four attributes, so every field here comes from the
    // reader rather than from the card's status.
    const ReaderEntry& test = l->reader[2];
    EXPECT_EQ(test.vendorName, "Tavro Labs");  // cut at the attribute's first zero byte
    EXPECT_EQ(test.serialNumber, "0A1B2C");
    EXPECT_EQ(test.systemName, "usb:1234/5678");
    EXPECT_EQ(test.atr, "3B0401020304");
}

// With an empty vendor name and system name, the driver refuses those attributes. The listing
// still succeeds and leaves the vendor name unset. The reason for the refusal lands in the error
// text.
TEST_F(ScardRig, AttributesAreLeftOutOneByOneAndForAbsentCards) {
    ASSERT_TRUE(Rig().ReplaceTestReader(0, {"", "0A", "", "3B00", true}));
    auto l = scard.FindSmartcards();
    ASSERT_TRUE(l) << scard.LastErrorText();
    const ReaderEntry* e = Find(*l, kTestReader);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->vendorName);
    EXPECT_EQ(e->serialNumber, "0A");
    // pcscd itself answers the system name with the reader's name when the driver does not.
    EXPECT_EQ(e->systemName, kTestReader);
    EXPECT_THAT(scard.LastErrorText(),
                HasSubstr("vendor name: SCardGetAttrib: SCARD_E_UNSUPPORTED_FEATURE"));

    // The same reader without a card: no attribute is read at all, even though the driver would
    // answer every one.
    ASSERT_TRUE(Rig().ReplaceTestReader(0, {"Tavro Labs", "0A", "sys", "3B00", false}));
    l = scard.FindSmartcards();
    ASSERT_TRUE(l);
    e = Find(*l, kTestReader);
    EXPECT_EQ(e->state, "empty");
    EXPECT_FALSE(e->vendorName || e->serialNumber || e->systemName || e->atr);
}

// A second context holds the test reader exclusively while the object lists. The listing must
// report the state instead of failing. It has neither ATR nor attributes, because it cannot
// connect.
TEST_F(ScardRig, ExclusivelyHeldCardIsNotConnectedByTheListing) {
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    ASSERT_EQ(SCardConnect(ctx, kTestReader, SCARD_SHARE_EXCLUSIVE,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto),
              SCARD_S_SUCCESS);
    auto l = scard.FindSmartcards();
    // The exclusive hold is released before any ASSERT, so a failing assertion cannot leave the
    // reader locked for later tests.
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    ASSERT_TRUE(l) << scard.LastErrorText();
    const ReaderEntry* e = Find(*l, kTestReader);
    ASSERT_NE(e, nullptr);
    EXPECT_THAT(e->state, HasSubstr("present,exclusive"));
    EXPECT_FALSE(e->vendorName || e->atr);
}

TEST_F(ScardRig, ConnectFallsBackToTheFirstReaderForNamesNoReaderHas) {
    InsertCard(Profile(rig::kAtr15), 0);
    // MAX_READERNAME - 1 characters plus the terminating zero fill the name buffer exactly. PC/SC
    // answers that such a name is unknown, unlike the longer names of the next test, which it
    // refuses as invalid.
    const std::string names[] = {"", "No Such Reader", std::string(MAX_READERNAME - 1, 'x')};
    for (const std::string& name : names) {
        // c is destroyed at the end of each pass, which closes the connection. Without that, the
        // next pass's Connect would fail as already open.
        auto c = scard.Connect(name);
        ASSERT_NE(c, nullptr) << name << "\n" << scard.LastErrorText();
        EXPECT_EQ(c->CardAtr(), rig::kAtr15);
        EXPECT_THAT(scard.LastErrorText(),
                    HasSubstr("using the first listed reader \"Virtual PCD 00 00\""));
    }
    // The note about the fallback also carries PC/SC's original answer, with its name and hex
    // code.
    auto c = scard.Connect("No Such Reader");
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("SCARD_E_UNKNOWN_READER (0x80100009)"));
}

// Only PC/SC's answer that no reader has the name falls back: a request naming a reader must not
// sign on the card of another one.
TEST_F(ScardRig, NamesPcscRefusesFailWithoutFallingBack) {
    InsertCard(Profile(rig::kAtr15), 0);
    InsertCard(Profile(), 1);
    // The names are: one character past MAX_READERNAME, 300 characters, reader 1's real name
    // followed by a zero byte and more text, and a lone zero byte. Cut at its zero byte, the third
    // name would select reader 1, so its refusal shows the whole string reaches PC/SC.
    const std::string names[] = {std::string(MAX_READERNAME + 1, 'x'), std::string(300, 'x'),
                                 PcscdRig::VpcdReader(1) + std::string("\0x", 2),
                                 std::string("\0", 1)};
    for (const std::string& name : names) {
        EXPECT_EQ(scard.Connect(name), nullptr) << name.size();
        EXPECT_THAT(scard.LastErrorText(), HasSubstr("SCARD_E_INVALID_VALUE")) << name.size();
        EXPECT_THAT(scard.LastErrorText(), Not(HasSubstr("using the first listed reader")));
    }
    // Nothing was left open.
    auto c = scard.Connect(PcscdRig::VpcdReader(1));
    ASSERT_NE(c, nullptr) << scard.LastErrorText();
    EXPECT_EQ(c->CardAtr(), rig::kAtr20a);
}

TEST_F(ScardRig, ConnectFailuresLeaveNoConnection) {
    // Reader 0 is empty: the fallback of an unknown name lands there too.
    InsertCard(Profile(), 1);
    // Naming the empty reader 0 directly, and an unknown name that falls back to reader 0, end in
    // the same no-card failure. Neither leaves a connection behind.
    for (const std::string& name : {PcscdRig::VpcdReader(0), std::string("nope")}) {
        EXPECT_EQ(scard.Connect(name), nullptr);
        EXPECT_THAT(scard.LastErrorText(), HasSubstr("SCARD_E_NO_SMARTCARD (0x8010000C)"));
    }
    auto c = scard.Connect(PcscdRig::VpcdReader(1));
    ASSERT_NE(c, nullptr) << scard.LastErrorText();
    // One connection at a time on one object.
    EXPECT_EQ(scard.Connect(PcscdRig::VpcdReader(1)), nullptr);
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("already open"));
    c.reset();
    EXPECT_NE(scard.Connect(PcscdRig::VpcdReader(1)), nullptr);
}

TEST_F(ScardRig, AtrLongerThan32BytesFailsTheConnection) {
    rig::CardProfile p = Profile();
    // A well-formed T=1 ATR of 33 bytes: four levels of interface bytes and 15 historical bytes.
    const std::string atr33 = "3BFF960000B10100F1FE4300F1FE430001544156524F2D544553542D4341524484";
    p.atr = rig::HexBytes(atr33);
    InsertCard(p, 0);
    // The 33-byte ATR does not fit the buffer SCardStatus is given. Connect returns nullptr rather
    // than a cut ATR.
    EXPECT_EQ(scard.Connect(PcscdRig::VpcdReader(0)), nullptr);
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("SCardStatus: SCARD_E_INSUFFICIENT_BUFFER"));
    // The same card with its last historical byte gone (and the check byte fixed) has 32 bytes.
    const std::string atr32 = "3BFE960000B10100F1FE4300F1FE430001544156524F2D544553542D434152C1";
    p.atr = rig::HexBytes(atr32);
    // The second card goes into reader 1, so the refused card in reader 0 stays out of the way.
    InsertCard(p, 1);
    auto c = scard.Connect(PcscdRig::VpcdReader(1));
    ASSERT_NE(c, nullptr) << scard.LastErrorText();
    // CardAtr gives the whole 32 bytes as 64 uppercase hex digits, the same text as atr32.
    EXPECT_EQ(c->CardAtr(), atr32);
}

TEST_F(ScardRig, TransmitPassesAnswersThroughUnchanged) {
    auto& card = InsertCard(Profile(), 0);
    auto c = scard.Connect(PcscdRig::VpcdReader(0));
    ASSERT_NE(c, nullptr) << scard.LastErrorText();
    const std::vector<std::uint8_t> cmd{0x00, 0xB2, 0x01, 0x0C, 0x00};
    std::vector<std::uint8_t> answer;

    struct Case {
        Bytes reply;
        bool ok;
    };
    // Each case pairs the card's raw reply with whether Transmit must succeed under a limit of
    // 1024. Replies such as 61xx and 6Cxx are handed back as they are, not followed up.
    const Case cases[] = {
        {{0x61, 0x10}, true},        // no GET RESPONSE on our own
        {{0x6C, 0x20}, true},        // no Le correction on our own
        {Bytes(1024, 0xA5), true},   // the whole receive limit
        {Bytes(1025, 0xA5), false},  // more than the caller's limit
        {{0x90}, true},              // one byte
    };
    for (const Case& k : cases) {
        // The command record is cleared per case, so Commands() shows only this case's APDUs.
        // Exactly one entry proves no follow-up command was sent.
        card.ClearCommands();
        // The hook captures k by reference. It is replaced on every pass and removed after the
        // loop, so it never outlives k.
        card.SetHook([&](const Bytes&) { return rig::Reply{k.reply, false}; });
        EXPECT_EQ(c->Transmit(c->ActiveProtocol(), cmd, answer, 1024), k.ok)
            << scard.LastErrorText();
        EXPECT_EQ(answer, k.ok ? k.reply : Bytes{});
        EXPECT_EQ(card.Commands(), std::vector<Bytes>{cmd});
    }
    // The last case succeeded, so the text naming the receive limit is written for successful
    // transmits too, not only on failure.
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("receive limit: 1024"));
    // Without removing the hook, the card would answer the verify command with the last fixed
    // reply.
    card.SetHook(nullptr);

    // The diagnostic text never shows command data: it may be a PIN.
    const Bytes verify{0x00, 0x20, 0x00, 0x81, 0x08, '9', '8', '7', '6', '5', '4', '3', '2'};
    ASSERT_TRUE(c->Transmit(c->ActiveProtocol(), verify, answer, 1024));
    // The trace shows the 4-byte header in hex and only counts the remaining 9 bytes: the length
    // byte plus 8 digits.
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("00200081 with 9 byte(s)"));
    EXPECT_THAT(scard.LastErrorText(), Not(HasSubstr("98765432")));
    // "3938" is the hex of the first two digits, '9' and '8'. Neither the digits nor their hex may
    // appear.
    EXPECT_THAT(scard.LastErrorText(), Not(HasSubstr("3938")));
}

TEST_F(ScardRig, CardGoneMidCommandGivesAnEmptyAnswer) {
    auto& card = InsertCard(Profile(), 0);
    auto c = scard.Connect(PcscdRig::VpcdReader(0));
    ASSERT_NE(c, nullptr);
    // The hook answers with nothing and sets the flag that, per the test's name, takes the card
    // away mid-command.
    card.SetHook([](const Bytes&) { return rig::Reply{{}, true}; });
    // answer starts non-empty, so the test shows that Transmit replaces old bytes rather than
    // leaving them.
    std::vector<std::uint8_t> answer{1, 2, 3};
    const std::vector<std::uint8_t> cmd{0x00, 0xA4, 0x04, 0x00, 0x00};
    EXPECT_TRUE(c->Transmit(c->ActiveProtocol(), cmd, answer, 1024));
    EXPECT_TRUE(answer.empty());
    // With the card gone, the next command fails with a PC/SC error instead of giving another
    // empty answer.
    EXPECT_FALSE(c->Transmit(c->ActiveProtocol(), cmd, answer, 1024));
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("SCardTransmit: SCARD_"));
}

TEST_F(ScardRig, DisconnectLeavesTheCardPowered) {
    auto& card = InsertCard(Profile(), 0);
    const std::vector<std::uint8_t> cmd{0x00, 0xA4, 0x04, 0x00, 0x00};
    std::vector<std::uint8_t> answer;
    {
        auto c = scard.Connect(PcscdRig::VpcdReader(0));
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(c->Transmit(c->ActiveProtocol(), cmd, answer, 1024));
    }
    // Control messages from insertion and the first connection are left out. Only the three
    // connect and disconnect rounds below are checked.
    const std::size_t before = card.Controls().size();
    for (int i = 0; i < 3; ++i) {
        auto c = scard.Connect(PcscdRig::VpcdReader(0));
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(c->Transmit(c->ActiveProtocol(), cmd, answer, 1024));
        EXPECT_TRUE(c->Disconnect());
        // After Disconnect, the still-alive connection object can no longer transmit.
        EXPECT_FALSE(c->Transmit(c->ActiveProtocol(), cmd, answer, 1024));
    }
    const auto controls = card.Controls();
    // No power-off (00) and no reset (02) reached the card.
    EXPECT_EQ(std::count_if(controls.begin() + static_cast<std::ptrdiff_t>(before), controls.end(),
                            [](std::uint8_t m) { return m == 0x00 || m == 0x02; }),
              0);
}

TEST_F(ScardRig, ContextLostWithPcscdIsEstablishedAgainByTheListing) {
    auto& card = InsertCard(Profile(), 0);
    ASSERT_TRUE(scard.FindSmartcards());
    Rig().Stop();
    // With pcscd stopped, the listing fails with no service and the object drops its context.
    // Connect then fails too, and HasContext is false.
    EXPECT_FALSE(scard.FindSmartcards());
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("SCARD_E_NO_SERVICE (0x8010001D)"));
    EXPECT_EQ(scard.Connect(PcscdRig::VpcdReader(0)), nullptr);
    EXPECT_FALSE(scard.HasContext());

    Rig().Start();
    // The card is inserted again so the restarted pcscd sees it in reader 0.
    card.Remove();
    ASSERT_TRUE(card.Insert(Rig(), 0));
    // The listing runs without a context, so it first establishes a new one and then succeeds.
    auto l = scard.FindSmartcards();
    ASSERT_TRUE(l) << scard.LastErrorText();
    EXPECT_EQ(l->reader[0].atr, rig::kAtr20a);
    EXPECT_NE(scard.Connect(PcscdRig::VpcdReader(0)), nullptr) << scard.LastErrorText();
}

// Here nothing has failed before the restart. The first listing finds the old context lost,
// replaces it, and still succeeds, leaving a note in the error text.
TEST_F(ScardRig, StaleContextIsReplacedOnTheFirstListing) {
    InsertCard(Profile(), 0);
    ASSERT_TRUE(scard.HasContext());
    // pcscd goes away and comes back between two listings: the old context is dead.
    Rig().Stop();
    Rig().Start();
    auto l = scard.FindSmartcards();
    ASSERT_TRUE(l) << scard.LastErrorText();
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("the context is lost"));
}

TEST_F(ScardRig, VcardProgramServesInsideTheNamespace) {
    const auto dir = Rig().Dir();
    const auto& id = rig::DefaultIdentity();
    {
        // The program gets the default identity's certificate in DER and its private key in PEM,
        // both written into the rig's directory.
        std::ofstream der(dir / "card.der", std::ios::binary);
        der.write(reinterpret_cast<const char*>(id.der.data()),
                  static_cast<std::streamsize>(id.der.size()));
        FILE* f = std::fopen((dir / "card.key").c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_PrivateKey(f, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
    std::vector<std::string> argv = Rig().NsenterPrefix();
    for (std::string a :
         {rig::VcardProgram(), std::string("--port"), std::to_string(PcscdRig::kVpcdBasePort + 1),
          std::string("--atr"), std::string(rig::kAtr15), std::string("--cert"),
          (dir / "card.der").string(), std::string("--key"), (dir / "card.key").string(),
          std::string("--log"), (dir / "apdu.log").string()}) {
        argv.push_back(a);
    }
    const pid_t pid = rig::SpawnProcess(argv, dir / "vcard.out");
    ASSERT_GT(pid, 0);
    // Connecting only when the card appeared lets the program be stopped before ASSERT reports a
    // failure. An early ASSERT would return with the program still running.
    const bool inserted = Rig().WaitCard(PcscdRig::VpcdReader(1), true);
    if (inserted) {
        auto c = scard.Connect(PcscdRig::VpcdReader(1));
        ASSERT_NE(c, nullptr) << scard.LastErrorText();
        EXPECT_EQ(c->CardAtr(), rig::kAtr15);
        const std::vector<std::uint8_t> select =
            rig::HexBytes(std::string("00A4040010") + rig::kAid16);
        std::vector<std::uint8_t> answer;
        ASSERT_TRUE(c->Transmit(c->ActiveProtocol(), select, answer, 1024));
        EXPECT_EQ(answer, (Bytes{0x90, 0x00}));
    }
    // Killing the program is the removal.
    rig::StopProcess(pid);
    ASSERT_TRUE(inserted) << Rig().Log();
    EXPECT_TRUE(Rig().WaitCard(PcscdRig::VpcdReader(1), false));
    std::ifstream log(dir / "apdu.log");
    std::stringstream ss;
    ss << log.rdbuf();
    // The log holds exactly one line, the SELECT in hex, so no other command reached the program.
    EXPECT_EQ(ss.str(), std::string("00A4040010") + rig::kAid16 + "\n");
}

class ScardNoReaders : public rig::PcscRigTest {
  protected:
    // This rig has neither vpcd readers nor test readers, so pcscd lists no reader at all.
    rig::RigOptions Options() const override { return {.vpcd = false, .testReaders = {}}; }
};

TEST_F(ScardNoReaders, ListingAndConnectFail) {
    SCard scard;
    ASSERT_TRUE(scard.EstablishContext()) << scard.LastErrorText();
    EXPECT_FALSE(scard.FindSmartcards());
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("SCARD_E_NO_READERS_AVAILABLE"));
    // With no reader listed, Connect has nothing to fall back to and fails with the same code as
    // the listing.
    EXPECT_EQ(scard.Connect("Virtual PCD 00 00"), nullptr);
    EXPECT_THAT(scard.LastErrorText(), HasSubstr("SCARD_E_NO_READERS_AVAILABLE"));
}

}  // namespace
}  // namespace tavro::pcsc
