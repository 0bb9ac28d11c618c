// The device poll against SoftHSM tokens behind the vendor-named shim copies (and, where the
// machine allows namespaces, virtual ID cards in a private pcscd), with a clock the test moves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pcsc/scard.hpp"
#include "rigs/pcsc/rig_fixture.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "service/device_poll.hpp"
#include "service/pk_service_access.hpp"
#include "service/poll_fakes.hpp"

namespace tavro::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Starts from the rig's default certificate for that key and replaces its whole subject with one
// CN, so a test can check the parsed CommonName against a known text such as "Holder 562a".
rig::CertObject namedCert(int key, std::string cn) {
    rig::CertObject c = rig::Cert(key);
    c.subject = {{"CN", std::move(cn)}};
    return c;
}

// Tokens of four types; 1586 has none. Provisioned once, before any module is initialised.
void provisionTokens() {
    // A function-local static is initialised once per process, even across tests and threads, so
    // the lambda adds the tokens only on the first call and later calls of provisionTokens do
    // nothing.
    static const bool done = [] {
        rig::sharedRig().AddTokens({
            rig::Token("T562-a", {namedCert(0, "Holder 562a")}),
            rig::Token("T562-b"),  // no certificates
            rig::Token("T1074-a", {namedCert(1, "Holder 1074a")}),
            rig::Token("T1330-a", {namedCert(2, "Holder 1330a")}),
            rig::Token("T818-a", {namedCert(3, "Holder 818a")}),
        });
        return true;
    }();
    (void)done;
}

// The driver names a token by its slot description and its label; the shim describes each slot
// by the module's base name ("ep2003" for 562).
std::string slotName(RequestType t, std::string_view label) {
    // stem() drops any directory and the last extension of the module name, and the label follows
    // with no separator, so 562 with label "T562-a" gives "ep2003T562-a", as the first poll test
    // pins.
    return std::filesystem::path(rig::SoftHsmRig::ModuleName(t)).stem().string() +
           std::string(label);
}

// "<type> <name>" of each listed device.
std::string row(RequestType t, std::string_view label) {
    // The type goes through std::to_string, so it reads as its number, e.g. "562 ep2003T562-a";
    // Names builds the same form from a listed device.
    return std::to_string(t) + " " + slotName(t, label);
}

// A null list gives an empty vector, so a list that was never published compares like one with no
// devices.
std::vector<std::string> Names(const SharedDevices& list) {
    std::vector<std::string> out;
    if (!list) return out;
    for (const auto& d : *list) out.push_back(std::to_string(d->Type) + " " + d->Name);
    return out;
}

// Returns the first device whose name ends with the suffix, or nullptr when the list is null or
// nothing matches; the pointer is only good while the service still holds that list, which the
// next poll replaces.
const Device* Find(const SharedDevices& list, std::string_view nameSuffix) {
    if (!list) return nullptr;
    for (const auto& d : *list) {
        if (d->Name.ends_with(nameSuffix)) return d.get();
    }
    return nullptr;
}

// Each test gets a fresh service reading the rig's module directory; the shim is reset before and
// after, so Configure changes never carry over into the next test.
class PollTest : public ::testing::Test {
  protected:
    void SetUp() override {
        provisionTokens();
        rig::sharedRig().ResetShim();
        svc = MakeService(rig::sharedRig().LibDir());
        // Installed before any poll, so every cache read time comes from `clock`, which only moves
        // when the test sets or advances it.
        PkServiceTestAccess::clock(*svc) = clock.Fn();
        // Publishing the window makes each list publication call Invalidate, which the
        // RecordingWindow counts and passes to its probe.
        svc->PublishWindow(window);
    }
    void TearDown() override { rig::sharedRig().ResetShim(); }

    // Runs one pass directly over the service's own drivers, so a test decides exactly when polls
    // happen and what the clock reads at each.
    void Poll() { svc->pollDevices(svc->deviceDrives()); }
    SharedDevices List() const { return svc->deviceList()->Devices(); }
    // Settings start from the rig's defaults for the type, not from the last ones, so each call
    // replaces every earlier change for that type; the cache test relies on this to drop the
    // "NONE-" prefix while keeping failing reads.
    void Configure(RequestType t, auto change) {
        rig::ShimSettings s = rig::SoftHsmRig::Defaults(t);
        change(s);
        rig::sharedRig().Configure(t, s);
    }

    TestClock clock{At(2026, 5, 1, 10)};
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    std::shared_ptr<PkService> svc;
};

TEST_F(PollTest, FirstPollFillsTheListDriverByDriverInTableOrder) {
    std::vector<SharedDevices> atRedraw;
    // Snapshots the shared list at each redraw, so each entry shows what had been published by
    // then.
    window->probe = [&] { atRedraw.push_back(List()); };

    Poll();
    const std::vector<std::string> order = {row(562, "T562-a"), row(562, "T562-b"),
                                            row(1074, "T1074-a"), row(1330, "T1330-a"),
                                            row(818, "T818-a")};
    // Pins the naming scheme, so the later expectations are about order and contents rather than
    // spelling.
    ASSERT_EQ(order[0], "562 ep2003T562-a");
    ASSERT_THAT(atRedraw, SizeIs(5));
    // After 562, 1074 and 1330 (1586 lists nothing, so it publishes nothing), after 818, and the
    // final list. Lists handed over earlier are never changed afterwards.
    EXPECT_THAT(Names(atRedraw[0]), ElementsAre(order[0], order[1]));
    EXPECT_THAT(Names(atRedraw[1]), ElementsAre(order[0], order[1], order[2]));
    EXPECT_THAT(Names(atRedraw[2]), ElementsAre(order[0], order[1], order[2], order[3]));
    EXPECT_EQ(Names(atRedraw[3]), order);
    EXPECT_EQ(Names(atRedraw[4]), order);
    // Compares the shared pointers, not the names: the closing publication hands over a new list
    // even though its contents equal the one before.
    EXPECT_NE(atRedraw[3], atRedraw[4]) << "the final list is a list of its own";
    EXPECT_TRUE(PkServiceTestAccess::devicesPolled(*svc));

    const SharedDevices list = List();
    for (const auto& d : *list) {
        SCOPED_TRACE(d->Name);
        EXPECT_EQ(d->TypeName, requestTypeName(d->Type));
        EXPECT_FALSE(d->Serial.empty());
        // The key is "<type>:<serial>", the same form the certificate cache is keyed by.
        EXPECT_EQ(d->Key(), std::to_string(d->Type) + ":" + d->Serial);
        EXPECT_GT(d->Pin.MaxLen, 0);
    }
    // Slots are numbered within a driver: the two 562 tokens sit at 0 and 1.
    EXPECT_EQ((*list)[0]->Slot, 0);
    EXPECT_EQ((*list)[1]->Slot, 1);
    ASSERT_THAT((*list)[0]->Certs, SizeIs(1));
    EXPECT_EQ((*list)[0]->Certs[0]->Certificate.CommonName, "Holder 562a");
    EXPECT_THAT((*list)[1]->Certs, IsEmpty());
    EXPECT_EQ((*list)[4]->Certs[0]->Certificate.CommonName, "Holder 818a");

    // Later polls publish once, at their end.
    atRedraw.clear();
    Poll();
    // On a second poll the list is complete from the start, so only one redraw comes.
    ASSERT_THAT(atRedraw, SizeIs(1));
    EXPECT_EQ(Names(atRedraw[0]), order);
}

TEST_F(PollTest, NothingConnectedGivesAnEmptyList) {
    for (RequestType t : rig::SoftHsmRig::Types())
        Configure(t, [](rig::ShimSettings& s) { s.prefix = "NONE-"; });
    Poll();
    ASSERT_NE(List(), nullptr);
    EXPECT_THAT(*List(), IsEmpty());
    // A poll that finds nothing still publishes a non-null empty list and asks for one redraw.
    EXPECT_EQ(window->count.load(), 1);
}

TEST_F(PollTest, CertificatesAreCachedPerDeviceWhileItStaysConnected) {
    LogCapture logs;
    const TimePoint t0 = clock.Now();
    // 1074's certificate read fails at the first poll.
    Configure(kTypeNewcompass, [](rig::ShimSettings& s) { s.failCertValue = 1; });
    Poll();
    const Device* failed = Find(List(), "T1074-a");
    const Device* empty = Find(List(), "T562-b");
    ASSERT_NE(failed, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_THAT(failed->Certs, IsEmpty());
    // Keys are copied now because the Device pointers belong to a list that the next poll
    // replaces.
    const std::string failedKey = failed->Key();
    const std::string emptyKey = empty->Key();
    const auto readFailures = logs.With("read device certificates");
    ASSERT_THAT(readFailures, SizeIs(1));
    EXPECT_EQ(readFailures[0].value("level", ""), "debug");
    EXPECT_EQ(readFailures[0].value("device", ""), failedKey);
    EXPECT_TRUE(PkServiceTestAccess::deviceCerts(*svc).at(failedKey).err.has_value());
    // A token without certificates is a successful read of none.
    EXPECT_FALSE(PkServiceTestAccess::deviceCerts(*svc).at(emptyKey).err.has_value());

    // The reset clears failCertValue, so any new read of 1074 would now succeed; only the retry
    // rule keeps it from being tried at 59 s.
    rig::sharedRig().ResetShim();
    clock.Set(t0 + 59s);
    Poll();
    EXPECT_THAT(Find(List(), "T1074-a")->Certs, IsEmpty()) << "not tried again within 60 s";

    // Exactly 60 s after the failure counts as due, so the bound is inclusive.
    clock.Set(t0 + 60s);
    Poll();
    ASSERT_THAT(Find(List(), "T1074-a")->Certs, SizeIs(1)) << "tried again 60 s after the failure";
    EXPECT_EQ(Find(List(), "T1074-a")->Certs[0]->Certificate.CommonName, "Holder 1074a");
    // The successful empty read at t0 was never repeated at 59 s or 60 s, so its read time is
    // unchanged.
    EXPECT_EQ(PkServiceTestAccess::deviceCerts(*svc).at(emptyKey).readAt, t0)
        << "the empty token was read once";

    // From now on every read of 562 fails; the cached certificates stay while the token does.
    Configure(kTypeTridium, [](rig::ShimSettings& s) { s.failCertValue = 1; });
    clock.Set(t0 + 2h);
    // Two hours on, T562-a still shows the certificate from its first successful read, although
    // any new read of 562 would fail.
    Poll();
    ASSERT_THAT(Find(List(), "T562-a")->Certs, SizeIs(1));

    // Missing from one poll: the entry goes, and the token is read afresh when it is back.
    Configure(kTypeTridium, [](rig::ShimSettings& s) {
        s.failCertValue = 1;
        s.prefix = "NONE-";
    });
    // The prefix hides both 562 tokens for this poll; emptyKey belongs to T562-b, whose successful
    // read from t0 is dropped as well, so pruning ignores how an entry was read.
    Poll();
    EXPECT_EQ(Find(List(), "T562-a"), nullptr);
    EXPECT_FALSE(PkServiceTestAccess::deviceCerts(*svc).contains(emptyKey));
    Configure(kTypeTridium, [](rig::ShimSettings& s) { s.failCertValue = 1; });
    // Back with reads still failing, T562-a gets a fresh read that fails, so the certificate held
    // before its absence is gone.
    Poll();
    ASSERT_NE(Find(List(), "T562-a"), nullptr);
    EXPECT_THAT(Find(List(), "T562-a")->Certs, IsEmpty());
}

TEST_F(PollTest, AFailingDriverOnlyLosesItsOwnDevices) {
    // failInitialize on 562 makes that driver fail; the list keeps the other drivers' devices in
    // table order, and 1586 still adds none.
    Configure(kTypeTridium, [](rig::ShimSettings& s) { s.failInitialize = true; });
    auto fresh = MakeService(rig::sharedRig().LibDir());
    fresh->pollDevices(fresh->deviceDrives());
    EXPECT_THAT(Names(fresh->deviceList()->Devices()),
                ElementsAre(row(1074, "T1074-a"), row(1330, "T1330-a"), row(818, "T818-a")));
}

// The cache on its own, with a reader that counts its calls.
TEST(CachedCerts, RetryRulesByOutcome) {
    // Per row: what the stub reader returns, how far the clock moves between two cachedCerts
    // calls, and the expected read count and certificate count.
    struct Row {
        std::string what;
        std::expected<CertList, ErrorCode> outcome;
        std::chrono::nanoseconds later;
        int reads;
        std::size_t certs;
    };
    const CertList one{MakeCert("01", "A", "B", std::nullopt)};
    // A success and CertNotFound both stand for 24 h with one read; the other errors are read
    // again from 60 s on, and the row 1 ns short of that shows the bound; two different error
    // types show the rule is not tied to one.
    const std::vector<Row> rows = {
        {"success", one, 24h, 1, 1},
        {"no certificates", std::unexpected(ErrorCode(CertNotFound{})), 24h, 1, 0},
        {"failure, 60 s less 1 ns later", std::unexpected(ErrorCode(FindAllCertError{})), 60s - 1ns,
         1, 0},
        {"failure, 60 s later", std::unexpected(ErrorCode(OpenSessionError{})), 60s, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh service per row, so no cache entry from an earlier row answers the next.
        auto svc = MakeService();
        TestClock clock(At(2026, 5, 1));
        PkServiceTestAccess::clock(*svc) = clock.Fn();
        int reads = 0;
        auto read = [&]() -> std::expected<CertList, ErrorCode> {
            ++reads;
            return row.outcome;
        };
        const auto device = MakeDevice(kTypeTridium, "SER", "slot");
        EXPECT_THAT(svc->cachedCerts(*device, read), SizeIs(row.certs));
        clock.Advance(row.later);
        // A failed read yields no certificates both times, whether or not it was tried again.
        EXPECT_THAT(svc->cachedCerts(*device, read), SizeIs(row.certs));
        EXPECT_EQ(reads, row.reads);
    }
}

TEST(PruneDeviceCerts, KeepsOnlyTheDevicesPresent) {
    auto svc = MakeService();
    const auto token = MakeDevice(kTypeTridium, "SER", "slot");
    const auto card = MakeDevice(kTypeIdCard, "C1", "Reader 0");
    const auto gone = MakeDevice(kTypeMonpass, "", "unserialised");
    // A reader returning an empty CertList is a successful read, so each of the three devices gets
    // an entry before pruning.
    for (const auto& d : {token, card, gone}) svc->cachedCerts(*d, [] { return CertList{}; });
    const std::vector<std::shared_ptr<const Device>> present = {token, card};
    svc->pruneDeviceCerts(present);
    std::vector<std::string> keys;
    for (const auto& [k, v] : PkServiceTestAccess::deviceCerts(*svc)) keys.push_back(k);
    // Only the keys of the two present devices remain; the unserialised device's entry goes.
    EXPECT_THAT(keys, ElementsAre("289:C1", "562:SER"));
}

// Cards follow the tokens, in reader order.
class PollCardsTest : public rig::PcscRigTest {
  protected:
    void SetUp() override {
        rig::PcscRigTest::SetUp();
        // PcscRigTest can skip when the machine allows no private pcscd; nothing else must then be
        // set up.
        if (IsSkipped()) return;
        provisionTokens();
        rig::sharedRig().ResetShim();
        // A real pcsc::SCard, so the card driver talks to the rig's pcscd instead of NoReaders.
        svc = MakeService(rig::sharedRig().LibDir(), std::make_shared<pcsc::SCard>());
    }
    std::shared_ptr<PkService> svc;
};

TEST_F(PollCardsTest, CardsFollowTokensInReaderOrder) {
    rig::CertOptions second;
    second.serialHex = "0B0B0B0B";
    second.subject = {{"C", "MN"}, {"CN", "ДОРЖ Сүх"}, {"SN", "ДОРЖ"}, {"GN", "Сүх"}};
    // Static, so the identity is built once and reused when the test repeats.
    static const rig::CardIdentity secondId = rig::MakeIdentity(second);
    // Cards go into reader 1 before reader 0; the list must still come out in reader order.
    InsertCard(rig::ProfileFor(rig::kAtr20a, secondId), 1);
    InsertCard(rig::ProfileFor(rig::kAtr20b, Identity()), 0);

    svc->pollDevices(svc->deviceDrives());
    const SharedDevices list = svc->deviceList()->Devices();
    ASSERT_THAT(*list, SizeIs(7));
    // The five provisioned tokens come first; cards follow them.
    for (int i = 0; i < 5; ++i) EXPECT_NE((*list)[i]->Type, kTypeIdCard);
    const std::vector<std::string> readers = {rig::PcscdRig::VpcdReader(0),
                                              rig::PcscdRig::VpcdReader(1)};
    for (int i = 0; i < 2; ++i) {
        const Device& card = *(*list)[5 + i];
        SCOPED_TRACE(card.Name);
        EXPECT_EQ(card.Type, kTypeIdCard);
        EXPECT_EQ(card.TypeName, "Иргэний үнэмлэх");
        EXPECT_EQ(card.Name, readers[i]);
        ASSERT_THAT(card.Certs, SizeIs(1));
        // A card's serial and slot are taken from its one certificate.
        EXPECT_EQ(card.Serial, card.Certs[0]->Serial);
        EXPECT_EQ(card.Slot, card.Certs[0]->Slot);
        EXPECT_FALSE(card.Pin.UserLocked);
        // Unlike tokens, whose MaxLen is above zero, a card reports 0.
        EXPECT_EQ(card.Pin.MaxLen, 0);
    }
    // Reader 1 holds the card built from `second`, so the last entry carries its CN.
    EXPECT_EQ((*list)[6]->Certs[0]->Certificate.CommonName, "ДОРЖ Сүх");
}

}  // namespace
}  // namespace tavro::testing
