// The server link with devices: SoftHSM tokens behind the vendor-named shims and a virtual ID
// card (the rig's card application behind a scripted PC/SC object). Registration of what the
// drivers find, remote signing through each driver, pulled-out tokens, and both loops running
// beside the device poll and local API requests.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"
#include "rigs/tls/ws_stub.hpp"
#include "server_link_fixture.hpp"
#include "service/pk_service_access.hpp"
#include "service/server_link.hpp"
#include "util/base64.hpp"

namespace tavro {

namespace linktest {
// server_link_card.cpp
std::shared_ptr<pcsc::CardAccess> VirtualCard();
std::vector<std::uint8_t> VirtualCardDer();
// APDUs the virtual card has received so far.
std::size_t CardCommands(const pcsc::CardAccess& card);
}  // namespace linktest

namespace {

using namespace std::chrono_literals;
using linktest::Eventually;
using linktest::LogCapture;
using linktest::MakeService;
using linktest::ServiceSetup;
using linktest::SignRequest;
using linktest::tokenInfo;
using nlohmann::json;

constexpr const char* kTokenSerial = "0A1B2C3D4E";      // on T562-link
constexpr const char* kSafenetSerial = "0BEEF00123";    // on T1330-link
constexpr const char* kCardSerial = "1A2B3C4D5E6F708";  // the card driver drops leading zeros

// A failed decode yields an empty vector, so a reply without a valid signature or certificate
// fails the later checks instead of throwing.
std::vector<std::uint8_t> unbase64(const std::string& text) {
    return util::Base64DecodeStd(text).value_or(std::vector<std::uint8_t>{});
}

// These are the raw characters with no terminator, so "hello world" gives 11 bytes.
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// The lambda runs only on the first call. The two tokens are therefore added to the shared rig
// once, however many tests call Tokens() and in whatever order they run.
const rig::SoftHsmRig& Tokens() {
    static rig::SoftHsmRig& r = []() -> rig::SoftHsmRig& {
        rig::SoftHsmRig& shared = rig::sharedRig();
        // Each token's certificate gets the serial the tests name, in place of the one the rig
        // chose.
        rig::CertObject a = rig::Cert(0);
        a.serialHex = kTokenSerial;
        rig::CertObject b = rig::Cert(1);
        b.serialHex = kSafenetSerial;
        shared.AddTokens({rig::Token("T562-link", {a}), rig::Token("T1330-link", {b})});
        return shared;
    }();
    return r;
}

class ServerLinkSignTest : public ::testing::Test {
  protected:
    // Tokens() runs before any service is built so that the drivers find both tokens. ResetShim
    // undoes a Configure that a test made, such as the hidden prefix in the first test.
    void SetUp() override {
        Tokens();
        rig::sharedRig().ResetShim();
    }
    void TearDown() override { rig::sharedRig().ResetShim(); }

    // Each serial gets PIN "1234" and one api key. A test that leaves a serial out makes its
    // certificate one that was seen but has no PIN.
    static std::vector<config::TokenInfo> AllInfos() {
        return {tokenInfo(kTokenSerial, "1234", {"key-562"}),
                tokenInfo(kSafenetSerial, "1234", {"key-1330"}),
                tokenInfo(kCardSerial, "1234", {"key-card"})};
    }

    // A service over the SoftHSM tokens and a fresh virtual card (kept in card_), keys of "dev-1".
    std::shared_ptr<PkService> Service(const rig::WsStub& stub,
                                       const std::vector<config::TokenInfo>& infos = AllInfos()) {
        ServiceSetup s;
        s.ws = stub.Url();
        s.libs = rig::sharedRig().LibDir();
        s.card = linktest::VirtualCard();
        // The card is kept so that tests can count the APDUs it receives.
        card_ = s.card;
        auto svc = MakeService(s);
        // Keys are registered under "dev-1". Requests that say "DEV-1" or "Dev-1" still pass, so
        // the device match ignores letter case.
        svc->RegisterPinKeys(infos, "dev-1");
        return svc;
    }

    // Sends req and returns the reply with its messageId.
    static json Ask(rig::WsStub& stub, const SignRequest& req) {
        // Only replies recorded after this send are scanned, which skips registrations and earlier
        // answers.
        const std::size_t before = stub.Messages().size();
        EXPECT_TRUE(stub.Send(req.Json()));
        json found;
        EXPECT_TRUE(Eventually(
            [&] {
                const auto all = stub.Messages();
                for (std::size_t i = before; i < all.size(); ++i) {
                    // Parsing without exceptions discards frames that are not JSON, so the wait
                    // cannot throw inside the lambda.
                    json j = json::parse(all[i].data, nullptr, false);
                    if (!j.is_discarded() && j.value("messageId", "") == req.messageId) {
                        found = std::move(j);
                        return true;
                    }
                }
                return false;
            },
            20s))
            << req.messageId;
        // On a timeout this is a null json. The EXPECT above has already failed, and later field
        // checks on it fail too.
        return found;
    }

    std::shared_ptr<pcsc::CardAccess> card_;  // the virtual card of the last Service()

    // This maps each serial in a type-1 message to its isActive. A later registration for the same
    // serial overwrites an earlier one, so the map holds the latest state. It throws on a message
    // that is not JSON.
    static std::map<std::string, bool> Registrations(const std::vector<rig::WsRecord>& records) {
        std::map<std::string, bool> out;
        for (const auto& r : records) {
            const json j = json::parse(r.data);
            if (j["type"] == 1)
                out[j["registerResult"]["serialId"]] = j["registerResult"]["isActive"];
        }
        return out;
    }

    LogCapture log_;
};

TEST_F(ServerLinkSignTest, RegistersEveryCertificateFoundAndKeepsThePulledOut) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    // One pass registers all three devices, one message each.
    svc->readAllCerts();
    ASSERT_TRUE(stub.WaitForMessages(3));
    EXPECT_EQ(Registrations(stub.Messages()),
              (std::map<std::string, bool>{
                  {kTokenSerial, true}, {kSafenetSerial, true}, {kCardSerial, true}}));
    // Serial as the device gave it; the key of the cache is lower case.
    EXPECT_NE(PkServiceTestAccess::link(*svc).findCert("0a1b2c3d4e"), nullptr);

    // The 562 token is pulled out: its certificate keeps being reported, now inactive.
    rig::ShimSettings hidden = rig::SoftHsmRig::Defaults(kTypeTridium);
    hidden.prefix = "GONE-";
    rig::sharedRig().Configure(kTypeTridium, hidden);
    svc->readAllCerts();
    // Six messages in all: the second pass adds three.
    ASSERT_TRUE(stub.WaitForMessages(6));
    const auto all = stub.Messages();
    // The first three are skipped so that only the second pass is compared.
    EXPECT_EQ(Registrations({all.begin() + 3, all.end()}),
              (std::map<std::string, bool>{
                  {kTokenSerial, false}, {kSafenetSerial, true}, {kCardSerial, true}}));

    // Its certificate still goes to the driver, and the driver's error comes back.
    std::jthread pump([svc](std::stop_token st) { svc->ReadPump(st); });
    SignRequest req;
    req.messageId = "pulled";
    req.serialId = kTokenSerial;
    req.apiKey = "key-562";
    const json reply = Ask(stub, req);
    const auto cached = PkServiceTestAccess::link(*svc).findCert("0a1b2c3d4e");
    ASSERT_NE(cached, nullptr);
    // The same request is made directly on the Tridium driver, so the reply is compared with that
    // driver's own error rather than a fixed code.
    SignatureRequest direct;
    direct.Data = req.data;
    direct.Pin = "1234";
    direct.Slot = cached->Slot;
    direct.Index = cached->Index;
    direct.Name = cached->Name;
    const auto expected = PkServiceTestAccess::tridium(*svc).Sign(direct);
    ASSERT_FALSE(expected);
    EXPECT_EQ(reply["code"], expected.error().Code()) << reply.dump();
    EXPECT_EQ(reply["message"], expected.error().Error());
    EXPECT_FALSE(reply.contains("signResult"));
}

TEST_F(ServerLinkSignTest, SignsWithTheCertificateTheRequestNames) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    svc->readAllCerts();
    ASSERT_TRUE(stub.WaitForMessages(3));
    // The pump starts after the registrations, so Ask scans only sign replies.
    std::jthread pump([svc](std::stop_token st) { svc->ReadPump(st); });

    struct Case {
        const char* name;
        std::string serial;  // differs from the device's only in letter case
        const char* key;
        std::vector<std::uint8_t> der;
    };
    // Serials, api keys and the device id all differ in letter case from what was registered, and
    // each request must still sign.
    const Case cases[] = {
        {"token 562", "0a1b2c3d4e", "KEY-562", Tokens().Token("T562-link").certs[0].der},
        {"token 1330", "0Beef00123", "key-1330", Tokens().Token("T1330-link").certs[0].der},
        {"ID card", "1a2B3c4d5e6f708", "Key-Card", linktest::VirtualCardDer()},
    };
    for (const Case& c : cases) {
        SignRequest req;
        req.messageId = c.name;
        req.deviceId = "DEV-1";
        req.serialId = c.serial;
        req.apiKey = c.key;
        const json reply = Ask(stub, req);
        // ASSERT stops this case before decoding a reply that has no signResult.
        ASSERT_EQ(reply["code"], 200) << c.name << ": " << reply.dump();
        EXPECT_EQ(reply["message"], "success") << c.name;
        EXPECT_EQ(reply["deviceId"], "DEV-1") << c.name;
        EXPECT_EQ(reply["customerId"], 0) << c.name;
        EXPECT_FALSE(reply.contains("registerResult")) << c.name;
        const auto signature = unbase64(reply["signResult"]["signature"]);
        // The signature must verify against the certificate's own key, and the returned cert must
        // be the same DER the device holds.
        EXPECT_TRUE(rig::SoftHsmRig::Verify(c.der, bytes("hello world"), signature)) << c.name;
        EXPECT_EQ(unbase64(reply["signResult"]["cert"]), c.der) << c.name;
    }

    // A card envelope without a result comes back with its own code and text.
    SignRequest bad;
    bad.messageId = "card bad data";
    bad.serialId = kCardSerial;
    bad.apiKey = "key-card";
    bad.data = "!!not base64!!";
    const json reply = Ask(stub, bad);
    EXPECT_EQ(reply["code"], 400) << reply.dump();
    EXPECT_EQ(reply["message"], "bad request");
    EXPECT_FALSE(reply.contains("signResult"));
}

TEST_F(ServerLinkSignTest, RefusedRequestsReachNoDevice) {
    rig::WsStub stub({});
    // The SafeNet serial gets no PIN here, so its certificate is cached but refused with 1003.
    auto svc = Service(stub, {tokenInfo(kTokenSerial, "1234", {"key-562"}),
                              tokenInfo(kCardSerial, "1234", {"key-card"})});
    svc->readAllCerts();
    // All three certificates are cached even though only two have PINs.
    ASSERT_EQ(PkServiceTestAccess::certCount(*svc), 3u);
    // This baseline shows that the refused requests send nothing to the card.
    const std::size_t before = linktest::CardCommands(*card_);

    struct Case {
        const char* name;
        const char* device;
        const char* serial;
        const char* key;
        std::int64_t code;
    };
    const Case cases[] = {
        {"other device", "dev-2", kCardSerial, "key-card", 1004},
        {"key of another serial", "dev-1", kCardSerial, "key-562", 1004},
        {"secret is no key", "dev-1", kCardSerial, "", 1004},
        {"seen without a PIN", "dev-1", kSafenetSerial, "key-1330", 1003},
    };
    for (const Case& c : cases) {
        const auto res = svc->Sign(c.device, c.serial, "aGk=", c.key, "key-card");
        ASSERT_FALSE(res) << c.name;
        EXPECT_EQ(res.error().Code(), c.code) << c.name;
    }
    EXPECT_EQ(linktest::CardCommands(*card_), before);

    // The same card signs once the request passes the checks.
    ASSERT_TRUE(svc->Sign("DEV-1", kCardSerial, "aGk=", "KEY-CARD", ""));
    EXPECT_GT(linktest::CardCommands(*card_), before);
}

// Both loops, the device poll, local API requests and renewals at the same time.
TEST_F(ServerLinkSignTest, EverythingAtOnce) {
    const auto& pki = rig::TestPki::Get();
    // The account stub answers 200, so each type-10 Handler call below counts as a success.
    rig::HttpsStubOptions ho;
    ho.identity = pki.Identity(pki.leaf);
    rig::HttpsStub account(ho);
    account.SetReply(rig::StubReply(200, R"({"code":200,"message":"ok"})",
                                    {{"Content-Type", "application/json"}}));

    rig::WsStub stub({});
    ServiceSetup s;
    s.ws = stub.Url();
    s.libs = rig::sharedRig().LibDir();
    s.card = linktest::VirtualCard();
    s.trust = pki.Trust();
    s.account = account.Url("");
    auto svc = MakeService(s);

    config::Configuration cfg;
    // Type 1 is the server-link mode; with type 0 StartServerLink returns nullptr.
    cfg.Client.Type = 1;
    cfg.DeviceID = "dev-1";
    cfg.TokenInfos.push_back(tokenInfo(kTokenSerial, "1234", {"key-562"}));
    cfg.TokenInfos.push_back(tokenInfo(kCardSerial, "1234", {"key-card"}));

    // The device poll runs every 50 ms beside both link loops.
    std::jthread poll([svc](std::stop_token st) { svc->GetAllDeviceList(st, 50ms); });
    auto link = StartServerLink(*svc, cfg);
    ASSERT_NE(link, nullptr);
    // All three devices are registered before any sign request is sent.
    ASSERT_TRUE(Eventually([&] { return Registrations(stub.Messages()).size() == 3; }, 20s));

    std::atomic<bool> done{false};
    std::atomic<int> apiOk{0};
    // Local API requests keep coming until done is set, and apiOk counts the ones answered with
    // 200.
    std::jthread api([&] {
        while (!done) {
            const json reply = json::parse(svc->Handler(R"({"app":"","token":"t","type":10})"));
            if (reply["code"] == 200) ++apiOk;
        }
    });
    // Three renewals, 150 ms apart, replace the connection while the read loop may be in a read.
    std::jthread renew([&] {
        for (int i = 0; i < 3 && !done; ++i) {
            std::this_thread::sleep_for(150ms);
            svc->tryConn();
        }
    });

    int served = 0;
    for (int i = 0; i < 6; ++i) {
        SignRequest req;
        req.messageId = "all-" + std::to_string(i);
        // Even i goes to the 562 token and odd i to the card, three requests each.
        req.serialId = i % 2 == 0 ? kTokenSerial : kCardSerial;
        req.apiKey = i % 2 == 0 ? "key-562" : "key-card";
        // A renew may swallow a request; the server asks again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::size_t before = stub.Messages().size();
            // Send fails while the connection is being replaced; the attempt waits 50 ms and
            // counts toward the five.
            if (!stub.Send(req.Json())) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            // A reply with a code other than 200 counts as unanswered, so the request is sent
            // again in the next attempt.
            const bool answered = Eventually(
                [&] {
                    const auto all = stub.Messages();
                    for (std::size_t k = before; k < all.size(); ++k) {
                        const json j = json::parse(all[k].data);
                        if (j.value("messageId", "") == req.messageId) return j["code"] == 200;
                    }
                    return false;
                },
                3s);
            if (answered) {
                ++served;
                break;
            }
        }
    }
    // Setting done ends the API thread and cuts the renewals short if they are still running.
    done = true;
    api.join();
    renew.join();
    EXPECT_EQ(served, 6);
    EXPECT_GT(apiOk.load(), 0);

    // The link is dropped before the poll is stopped, so the poll runs for as long as the loops
    // do.
    link.reset();
    poll.request_stop();
    poll.join();
    // The poll saw the same devices the link registered.
    const auto devices = svc->deviceList()->Devices();
    ASSERT_TRUE(devices);
    // The poll's list holds at least the three devices that were registered.
    EXPECT_GE(devices->size(), 3u);
}

}  // namespace
}  // namespace tavro
