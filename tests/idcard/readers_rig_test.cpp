// Reader listing, certificate read and the ReadAll cache of the driver against pcscd with virtual
// cards, the test reader driver and a clock the test moves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "idcard/drive_rig_util.hpp"

namespace tavro::idcard::testing {
namespace {

using rig::PcscdRig;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Names of the first two virtual readers; InsertCard's index 0 or 1 puts a card into these.
const std::string kReader0 = PcscdRig::VpcdReader(0);
const std::string kReader1 = PcscdRig::VpcdReader(1);

class Readers : public DriveRigTest {};

// A certificate-step request that names only a reader, with no PIN or data.
SignatureRequest CertRequest(std::string name) {
    SignatureRequest r;
    r.Type = kTypeIdCard;
    r.Step = kStepCerts;
    r.Name = std::move(name);
    return r;
}

// With a card only in reader 1, GetList reports both readers without sending an APDU. ReadAll then
// leaves out the empty reader and reads reader 1 with the full certificate sequence.
TEST_F(Readers, TwoReadersTheFirstEmpty) {
    auto& card = InsertCard(Profile(), 1);
    const Response list = Drive().GetList();
    ASSERT_EQ(list.Code, 200) << list.Message;
    const CardList& readers = *ResultAs<CardList>(list);
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0].Name, kReader0);
    EXPECT_EQ(readers[0].State, "empty");
    EXPECT_THAT(readers[0].CardAtr, IsEmpty());
    EXPECT_EQ(readers[1].Name, kReader1);
    EXPECT_THAT(readers[1].State, HasSubstr("present"));
    EXPECT_EQ(readers[1].CardAtr, rig::kAtr20a);
    EXPECT_THAT(readers[1].CardWindowsMiniDriver, IsEmpty());
    EXPECT_THAT(card.Commands(), IsEmpty());  // the listing sends no command

    auto all = Drive().ReadAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0]->Index, 1);
    EXPECT_EQ((*all)[0]->Name, kReader1);
    // A card with the ATR kAtr20a is read through the application kAid12.
    EXPECT_EQ(card.Commands(), CertRead(rig::kAid12));
}

TEST_F(Readers, GetCertAndReadAllFillTheRecordDifferently) {
    // A serial whose first content octet would be 00 (high bit set) and an odd digit count.
    rig::CertOptions o;
    o.serialHex = "8A0B0C0D0E";
    const rig::CardIdentity id = rig::MakeIdentity(o);
    auto& card = InsertCard(rig::ProfileFor(rig::kAtr15, id), 0);

    SignatureRequest req = CertRequest(kReader0);
    req.Type = 10;
    // The request's Type 10 is carried into GetCert's record.
    const Response r = Drive().GetCert(req);
    ASSERT_EQ(r.Code, 200) << r.Message;
    // A card with the ATR kAtr15 is read through kAid16.
    EXPECT_EQ(card.Commands(), CertRead(rig::kAid16));
    const CertList& one = *ResultAs<CertList>(r);
    ASSERT_EQ(one.size(), 1u);
    const CertRes& g = *one[0];
    auto all = Drive().ReadAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    const CertRes& a = *(*all)[0];

    // GetCert gives the serial in lowercase hex, while ReadAll keeps the uppercase form; each
    // copies its serial into Certificate.SerialNumber.
    EXPECT_EQ(g.Serial, "8a0b0c0d0e");
    EXPECT_EQ(a.Serial, "8A0B0C0D0E");
    EXPECT_EQ(g.Certificate.SerialNumber, g.Serial);
    EXPECT_EQ(a.Certificate.SerialNumber, a.Serial);
    EXPECT_EQ(g.Type, 10u);
    // ReadAll reports Type 289 whatever the request held.
    EXPECT_EQ(a.Type, 289u);
    EXPECT_EQ(g.Index, 0);
    EXPECT_EQ(a.Index, 0);
    // GetCert leaves Name and Subject empty, while ReadAll fills them in.
    EXPECT_THAT(g.Name, IsEmpty());
    EXPECT_EQ(a.Name, kReader0);
    EXPECT_THAT(g.Subject, IsEmpty());
    EXPECT_EQ(a.Subject, "Tavro Test ID CA");
    for (const CertRes* c : {&g, &a}) {
        EXPECT_EQ(c->Slot, 0);
        EXPECT_TRUE(c->Active);
        EXPECT_EQ(c->ExpireDate, "2029-11-30 23:59:59 +0000 UTC");
        EXPECT_EQ(c->Certificate.NotValidAfter, 1890777599u);
        EXPECT_EQ(c->Certificate.NotValidBefore, 1704067200u);
        EXPECT_EQ(c->Certificate.CommonName, "БАТ Болд");
        EXPECT_EQ(c->Certificate.UserId, "ub99010112");
        EXPECT_EQ(c->Cert64,
                  rig::Base64(id.der));  // unpadded either way: the DER size is a multiple of 3
    }
    // Only GetCert fills CivilId; ReadAll leaves it empty.
    EXPECT_EQ(g.Certificate.CivilId, "ub99010112");
    EXPECT_THAT(a.Certificate.CivilId, IsEmpty());
}

// GetCert refuses an unknown ATR with 500 before sending any APDU. ReadAll still runs the full
// read with an empty AID; CertRead("") selects 00 A4 04 00 00. Nothing usable comes back, so the
// card is left out of the result.
TEST_F(Readers, UnknownAtrIsRefusedByGetCertButTriedByReadAll) {
    auto& card = InsertCard(Profile(rig::kUnknownAtr), 0);
    const Response r = Drive().GetCert(CertRequest(kReader0));
    EXPECT_EQ(r.Code, 500);
    EXPECT_EQ(r.Message, std::string(rig::kUnknownAtr) + " - atr olsongui");
    EXPECT_THAT(card.Commands(), IsEmpty());

    auto all = Drive().ReadAll();
    ASSERT_TRUE(all);
    EXPECT_THAT(*all, IsEmpty());
    EXPECT_EQ(card.Commands(), CertRead(""));
}

// Only reader 0 holds a card, and a name that matches no reader still yields that card's
// certificate.
TEST_F(Readers, NameNoReaderHasReadsTheFirstReader) {
    InsertCard(Profile(), 0);
    const Response r = Drive().GetCert(CertRequest("Nobody's Reader"));
    ASSERT_EQ(r.Code, 200) << r.Message;
    EXPECT_EQ(ResultAs<CertList>(r)->at(0)->Cert64, rig::Base64(rig::DefaultIdentity().der));
}

TEST_F(Readers, CertificateTextAtTheSizeEdge) {
    // 1530 DER bytes are exactly 2040 base64 characters, the most the read collects.
    rig::CertOptions o;
    o.derSize = 1530;
    const rig::CardIdentity id = rig::MakeIdentity(o);
    rig::CardProfile p = rig::ProfileFor(rig::kAtr20a, id);
    ASSERT_EQ(p.certText.size(), 2040u);
    InsertCard(p, 0);
    const Response r = Drive().GetCert(CertRequest(kReader0));
    ASSERT_EQ(r.Code, 200) << r.Message;
    EXPECT_EQ(ResultAs<CertList>(r)->at(0)->Cert64, p.certText);

    // One DER byte more no longer fits: the text is cut and the certificate cannot be parsed.
    o.derSize = 1533;
    const rig::CardIdentity big = rig::MakeIdentity(o);
    // The second card is made directly and put in reader 1, so the first card stays in reader 0.
    // It lives until the end of the test.
    rig::VirtualCard card(rig::ProfileFor(rig::kAtr20a, big));
    ASSERT_TRUE(card.Insert(Rig(), 1));
    const Response cut = Drive().GetCert(CertRequest(kReader1));
    // 1533 DER bytes encode to 2044 characters, four past the 2040 limit.
    EXPECT_EQ(cut.Code, 500);
}

class AttributeReaders : public DriveRigTest {
  protected:
    // The virtual readers are turned off, and one test reader is declared whose vendor, serial,
    // system name and ATR GetList must report.
    rig::RigOptions Options() const override {
        rig::RigOptions o;
        o.vpcd = false;
        o.testReaders.push_back({"Tavro Labs", "0A1B2C", "usb:1234/5678", "3B0401020304", true});
        return o;
    }
};

// No card is inserted; the state and ATR come from the test reader's own declaration.
TEST_F(AttributeReaders, GetListCarriesTheReaderAttributes) {
    const Response list = Drive().GetList();
    ASSERT_EQ(list.Code, 200) << list.Message;
    const CardList& readers = *ResultAs<CardList>(list);
    ASSERT_EQ(readers.size(), 1u);
    const CardInfo& r = readers[0];
    // The rig names the reader; its vendor name does not appear in the reader name.
    EXPECT_EQ(r.Name, "Tavro Test Reader 0 00 00");
    EXPECT_THAT(r.State, HasSubstr("present"));
    EXPECT_EQ(r.VendorName, "Tavro Labs");
    EXPECT_EQ(r.SystemName, "usb:1234/5678");
    EXPECT_EQ(r.CardAtr, "3B0401020304");
    EXPECT_THAT(r.CardWindowsMiniDriver, IsEmpty());
    EXPECT_EQ(r.SerialNumber, "0A1B2C");
}

class NoReaders : public DriveRigTest {
  protected:
    // No virtual readers and no test readers, so the listing finds nothing.
    rig::RigOptions Options() const override { return {.vpcd = false, .testReaders = {}}; }
};

// Each entry point fails in its own way. GetList answers 500 with a message naming slot 0. ReadAll
// reports DeviceNotFound. GetCert answers 1005. Sign answers 500 with the PC/SC error name in its
// message.
TEST_F(NoReaders, EveryOperationFails) {
    const Response list = Drive().GetList();
    EXPECT_EQ(list.Code, 500);
    EXPECT_EQ(list.Message, "Токен олдсонгүй [slot: 0]");
    auto all = Drive().ReadAll();
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().Is<DeviceNotFound>());
    const Response cert = Drive().GetCert(CertRequest(""));
    EXPECT_EQ(cert.Code, 1005);
    EXPECT_EQ(cert.Message, "Токен уншихад алдаа гарлаа");
    const Response sign = Drive().Sign(SignRequest("1234", ""));
    EXPECT_EQ(sign.Code, 500);
    EXPECT_THAT(sign.Message, HasSubstr("SCARD_E_NO_READERS_AVAILABLE"));
}

class Cache : public DriveRigTest {};

// One read per insertion. Five hours later ReadAll returns the same shared record without sending
// a command; after a pass with the reader empty, the card is read again into a new record.
TEST_F(Cache, ACardIsReadOncePerInsertion) {
    auto& card = InsertCard(Profile(), 0);
    auto first = Drive().ReadAll();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(card.Commands().size(), 15u);

    card.ClearCommands();
    Advance(std::chrono::hours(5));
    auto again = Drive().ReadAll();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    // Comparing shared pointers checks for the identical record, not for equal content.
    EXPECT_EQ((*again)[0], (*first)[0]);  // the same shared record
    EXPECT_THAT(card.Commands(), IsEmpty());

    // Out for one pass, then in again: read anew.
    ASSERT_TRUE(card.Remove());
    // This pass sees the reader empty, and that drops the cached record.
    auto none = Drive().ReadAll();
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
    ASSERT_TRUE(card.Insert(Rig(), 0));
    auto fresh = Drive().ReadAll();
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_NE((*fresh)[0], (*first)[0]);
    EXPECT_EQ(card.Commands().size(), 15u);
}

// No ReadAll runs between the removal and the new insertion, so the driver never sees the reader
// empty. A card with the same ATR keeps the first card's record and gets no command; a different
// ATR is read anew and shows serial 77.
TEST_F(Cache, SwapForACardWithTheSameAtrKeepsTheFirstRecord) {
    auto& first = InsertCard(Profile(), 0);
    auto before = Drive().ReadAll();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 1u);
    ASSERT_TRUE(first.Remove());

    rig::CertOptions o;
    o.serialHex = "77";
    rig::VirtualCard second(rig::ProfileFor(rig::kAtr20a, rig::MakeIdentity(o)));
    ASSERT_TRUE(second.Insert(Rig(), 0));
    auto after = Drive().ReadAll();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0], (*before)[0]);
    EXPECT_THAT(second.Commands(), IsEmpty());

    // Another ATR in the same reader is another card.
    ASSERT_TRUE(second.Remove());
    rig::VirtualCard third(rig::ProfileFor(rig::kAtr20b, rig::MakeIdentity(o)));
    ASSERT_TRUE(third.Insert(Rig(), 0));
    auto other = Drive().ReadAll();
    ASSERT_TRUE(other);
    ASSERT_EQ(other->size(), 1u);
    EXPECT_EQ((*other)[0]->Serial, "77");
}

// Card 0 answers every READ BINARY (INS B0) with 6F 00 and all other commands normally. It gets
// the full 15 commands on the first pass but is left out of the result, and it is not tried again
// until 60 seconds have passed.
TEST_F(Cache, AFailedCardIsTriedAgainAfterSixtySeconds) {
    auto& card = InsertCard(Profile(), 0);
    auto& good = InsertCard(Profile(rig::kAtr15), 1);
    card.SetHook([](const Bytes& apdu) -> std::optional<rig::Reply> {
        if (apdu[1] == 0xB0) return rig::Reply{{0x6F, 0x00}, false};  // nothing readable
        return std::nullopt;
    });
    auto r = Drive().ReadAll();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]->Name, kReader1);
    EXPECT_EQ(card.Commands().size(), 15u);
    card.SetHook(nullptr);

    // The advances add up: 1 s, then 58 s more, making 59 s after the failure with no retry.
    for (int s : {1, 58}) {
        card.ClearCommands();
        Advance(std::chrono::seconds(s));
        r = Drive().ReadAll();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), 1u);
        EXPECT_THAT(card.Commands(), IsEmpty()) << "59 s after the failure";
    }
    // This second brings the total to 60 s, and the failed card is read again.
    Advance(std::chrono::seconds(1));
    r = Drive().ReadAll();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0]->Name, kReader0);  // listing order
    EXPECT_EQ((*r)[0]->Index, 0);
    EXPECT_EQ(card.Commands().size(), 15u);
    // good's commands are never cleared, so 15 here means it was not read after the first pass.
    EXPECT_THAT(good.Commands().size(), 15u);  // read only once, on the first pass
}

// With pcscd stopped, ReadAll fails and the cache is emptied. Once pcscd is back, the same card
// gets a new record and a full read, and Sign and GetList work again.
TEST_F(Cache, AFailingListingEmptiesTheCache) {
    auto& card = InsertCard(Profile(), 0);
    auto first = Drive().ReadAll();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);

    // While pcscd is down: ReadAll gives DeviceNotFound, GetList 500, GetCert 1005, and Sign 500
    // with a Connect diagnostic.
    Rig().Stop();
    auto down = Drive().ReadAll();
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().Is<DeviceNotFound>());
    EXPECT_EQ(Drive().GetList().Code, 500);
    EXPECT_EQ(Drive().GetCert(CertRequest(kReader0)).Code, 1005);
    const Response sign = Drive().Sign(SignRequest("1234", ""));
    EXPECT_EQ(sign.Code, 500);
    EXPECT_THAT(sign.Message, HasSubstr("Connect"));

    // pcscd back: the listing makes a new context; the same card is read anew.
    Rig().Start();
    // After the restart the card is inserted again before any read.
    ASSERT_TRUE(card.Insert(Rig(), 0));
    // The commands are cleared so the count below covers only the read after the restart.
    card.ClearCommands();
    auto back = Drive().ReadAll();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    // A different pointer shows the record was rebuilt rather than kept from before the outage.
    EXPECT_NE((*back)[0], (*first)[0]);
    EXPECT_EQ(card.Commands().size(), 15u);
    EXPECT_EQ(Drive().Sign(SignRequest("1234", "")).Code, 200);
    EXPECT_EQ(Drive().GetList().Code, 200);
}

// A driver built while pcscd is down recovers once it is up, without being rebuilt.
TEST_F(Cache, DriverMadeWhilePcscdIsDownWorksOnceItIsUp) {
    Rig().Stop();
    SCardDrive late = NewDrive();
    EXPECT_EQ(late.GetList().Code, 500);
    EXPECT_EQ(late.Sign(SignRequest("1234", "")).Code, 500);
    Rig().Start();
    InsertCard(Profile(), 0);
    EXPECT_EQ(late.GetList().Code, 200);
    EXPECT_EQ(late.Sign(SignRequest("1234", "")).Code, 200);
}

}  // namespace
}  // namespace tavro::idcard::testing
