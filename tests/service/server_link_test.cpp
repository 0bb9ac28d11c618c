// The server link against a signing-server stub, without devices: registration messages, the
// checks a sign request passes before any device is touched, what gets no answer, connection
// faults and renewals, TLS and the proxy of the dial.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "net/env_guard.hpp"
#include "rigs/tls/connect_proxy.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"
#include "rigs/tls/ws_stub.hpp"
#include "server_link_fixture.hpp"
#include "service/pk_service_access.hpp"
#include "service/server_link.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using linktest::Eventually;
using linktest::LogCapture;
using linktest::MakeCert;
using linktest::MakeService;
using linktest::ServiceSetup;
using linktest::SignRequest;
using linktest::tokenInfo;
using nlohmann::json;

class ServerLinkTest : public ::testing::Test {
  protected:
    std::shared_ptr<PkService> Service(const rig::WsStub& stub) {
        ServiceSetup s;
        s.ws = stub.Url();
        return MakeService(s);
    }
    // The read loop of svc on a thread of its own; stopped and joined when the test ends.
    void StartPump(const std::shared_ptr<PkService>& svc) {
        pumps_.emplace_back([svc](std::stop_token st) { svc->ReadPump(st); });
    }
    void TearDown() override { pumps_.clear(); }

    LogCapture log_;
    std::vector<std::jthread> pumps_;
};

std::vector<std::string> texts(const std::vector<rig::WsRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.data);
    return out;
}

// ---- registration ------------------------------------------------------------------------------

TEST_F(ServerLinkTest, PushWritesOneRegistrationPerCachedCertificate) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    PkServiceTestAccess::putCert(*svc, "0a1b", MakeCert(kTypeTridium, "0A1B", true));
    PkServiceTestAccess::putCert(*svc, "ffee", MakeCert(kTypeETpkcs11, "FFee", false));

    svc->Push();  // connects on its own
    ASSERT_TRUE(stub.WaitForMessages(2));
    auto got = texts(stub.Messages());
    std::sort(got.begin(), got.end());
    const std::string head =
        R"({"messageId":"","deviceId":"dev-1","customerId":42,"type":1,"code":200,"message":"success",)"
        R"("registerResult":{"deviceId":"dev-1","customerId":42,"sessionId":"",)";
    EXPECT_EQ(
        got,
        (std::vector<std::string>{
            head + R"("serialId":"0A1B","isActive":true,"updatedAt":"0001-01-01T00:00:00Z"}})" +
                "\n",
            head + R"("serialId":"FFee","isActive":false,"updatedAt":"0001-01-01T00:00:00Z"}})" +
                "\n"}));

    const auto pushes = log_.With("push");
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].value("s.deviceID", ""), "dev-1");
    EXPECT_EQ(pushes[0].value("level", ""), "info");
    const auto written = log_.With("write message success");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].value("Device ID", ""), "dev-1");
}

TEST_F(ServerLinkTest, PushWithoutServerSkipsEachCertificateAndRecoversLater) {
    rig::WsStub stub({});
    stub.StopListening();
    auto svc = Service(stub);
    PkServiceTestAccess::putCert(*svc, "01", MakeCert(kTypeTridium, "01"));
    PkServiceTestAccess::putCert(*svc, "02", MakeCert(kTypeTridium, "02"));

    svc->Push();
    EXPECT_EQ(log_.Count("socket push connect error"), 2u);
    EXPECT_EQ(log_.Count("write message success"), 0u);
    EXPECT_FALSE(log_.With("socket push connect error")[0].value("error", "").empty());

    stub.Listen();
    svc->Push();
    EXPECT_TRUE(stub.WaitForMessages(2));
    EXPECT_EQ(stub.Connections(), 1);
}

TEST_F(ServerLinkTest, PushRenewsAtTheWriteErrorLimit) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    PkServiceTestAccess::linkTimings(*svc).writeErrorRenew = 2;
    for (const char* serial : {"01", "02", "03", "04"})
        PkServiceTestAccess::putCert(*svc, serial, MakeCert(kTypeTridium, serial));
    ASSERT_TRUE(svc->ConnectWs());
    // A connection that is still stored but already dead: every write on it fails.
    {
        auto conn = PkServiceTestAccess::link(*svc).lockConn();
        ASSERT_TRUE(conn.cli()->Close());
    }

    svc->Push();
    // Two failed writes, the renew at the second, then the other two go out on the new connection.
    EXPECT_EQ(log_.Count("socket write message error"), 2u);
    EXPECT_EQ(log_.Count("s.wsCli.Close() error: "), 1u);  // the dead connection was closed already
    ASSERT_TRUE(stub.WaitForMessages(2));
    EXPECT_EQ(log_.Count("write message success"), 2u);
    EXPECT_EQ(stub.Connections(), 2);
    for (const auto& m : stub.Messages()) EXPECT_EQ(m.connection, 2);

    // The count starts again with every pass: one failure per pass renews nothing.
    PkServiceTestAccess::linkTimings(*svc).writeErrorRenew = 2;
    PkServiceTestAccess::link(*svc).updateCerts([](CertCache& certs) { certs.clear(); });
    PkServiceTestAccess::putCert(*svc, "01", MakeCert(kTypeTridium, "01"));
    for (int pass = 0; pass < 2; ++pass) {
        {
            auto conn = PkServiceTestAccess::link(*svc).lockConn();
            (void)conn.cli()->Close();
        }
        svc->Push();
    }
    EXPECT_EQ(log_.Count("socket write message error"), 4u);
    EXPECT_EQ(stub.Connections(), 2);
}

TEST_F(ServerLinkTest, RegistrationPassMarksUnreadCertificatesInactive) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    // Seen in an earlier pass; no driver finds it now (no module, no reader).
    PkServiceTestAccess::putCert(*svc, "0a1b", MakeCert(kTypeTridium, "0A1B", true));

    svc->readAllCerts();
    ASSERT_TRUE(stub.WaitForMessages(1));
    EXPECT_FALSE(json::parse(stub.Messages()[0].data)["registerResult"]["isActive"].get<bool>());
    const auto cached = PkServiceTestAccess::link(*svc).findCert("0a1b");
    ASSERT_NE(cached, nullptr);
    EXPECT_FALSE(cached->Active);

    // Every failed read at info level, in the driver order.
    std::vector<std::string> order;
    for (const auto& line : log_.Lines()) {
        const std::string msg = line.value("msg", "");
        if (msg.find("read all") == std::string::npos) continue;
        EXPECT_EQ(line.value("level", ""), "info") << msg;
        EXPECT_FALSE(line.value("error", "").empty()) << msg;
        order.push_back(msg);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"monpass read all", "tridum read all",
                                        "newcompass read all", "eTpkcs11(safenet) read all",
                                        "epass3003auto(newcompass) read all", "scard read all"}));
}

TEST_F(ServerLinkTest, RegistrationLoopRepeatsAndStopsPromptly) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    PkServiceTestAccess::putCert(*svc, "0a1b", MakeCert(kTypeTridium, "0A1B", true));
    const auto start = std::chrono::steady_clock::now();
    // A negative period is read as unset: the 100 ms fallback of the test timings.
    std::optional<std::jthread> loop;
    loop.emplace([svc](std::stop_token st) { svc->GetAllCert(-7, st); });
    ASSERT_TRUE(stub.WaitForMessages(3));
    // The first pass starts at once, each later one after the pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    const auto stopping = std::chrono::steady_clock::now();
    loop.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
}

// ---- sign requests answered without a device ---------------------------------------------------

TEST_F(ServerLinkTest, SignRequestChecksComeBeforeAnyDevice) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    const std::vector<config::TokenInfo> infos = {tokenInfo("AA01", "1234", {"Key-1"}),
                                                  tokenInfo("bb02", "1234", {"key-2"})};
    svc->RegisterPinKeys(infos, "DEV-1");
    PkServiceTestAccess::putCert(*svc, "aa01", MakeCert(kTypeTridium, "AA01"));
    PkServiceTestAccess::putCert(*svc, "bb02", MakeCert(kTypeETpkcs11, "BB02"));
    PkServiceTestAccess::putCert(*svc, "cc03",
                                 MakeCert(kTypeTridium, "CC03"));  // seen, no PIN configured
    ASSERT_TRUE(svc->ConnectWs());
    ASSERT_TRUE(stub.WaitForConnections(1));  // the stub registers it a moment after the client
    StartPump(svc);

    struct Case {
        const char* name;
        const char* device;
        const char* serial;
        const char* key;
        std::int64_t code;
        std::string message;
    };
    const Case cases[] = {
        {"never seen", "dev-1", "ZZ99", "Key-1", 1002, CertNotFound{}.Error()},
        {"no PIN", "dev-1", "cc03", "Key-1", 1003, InvalidPin{}.Error()},
        {"other device", "dev-2", "aa01", "Key-1", 1004, "invalid api key, secret"},
        {"key of another serial", "dev-1", "AA01", "key-2", 1004, "invalid api key, secret"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SignRequest req;
        req.messageId = std::string("m-") + c.name;
        req.deviceId = c.device;
        req.serialId = c.serial;
        req.apiKey = c.key;
        ASSERT_TRUE(stub.Send(req.Json())) << c.name;
        ASSERT_TRUE(stub.WaitForMessages(++n)) << c.name;
        const std::string text = stub.Messages().back().data;
        ASSERT_TRUE(text.ends_with("}\n")) << text;
        const json reply = json::parse(text);
        EXPECT_EQ(reply["messageId"], req.messageId) << c.name;
        EXPECT_EQ(reply["deviceId"], c.device) << c.name;
        EXPECT_EQ(reply["customerId"], 0) << c.name;
        EXPECT_EQ(reply["type"], 2) << c.name;
        EXPECT_EQ(reply["code"], c.code) << c.name;
        EXPECT_EQ(reply["message"], c.message) << c.name;
        EXPECT_FALSE(reply.contains("signResult")) << c.name;
        EXPECT_FALSE(reply.contains("registerResult")) << c.name;
    }

    // Past every check (letter case aside) the request reaches the driver, whose error comes back.
    SignRequest ok;
    ok.messageId = "m-driver";
    ok.deviceId = "Dev-1";
    ok.serialId = "aA01";
    ok.apiKey = "KEY-1";
    ASSERT_TRUE(stub.Send(ok.Json()));
    ASSERT_TRUE(stub.WaitForMessages(++n));
    const json reply = json::parse(stub.Messages().back().data);
    EXPECT_EQ(reply["messageId"], "m-driver");
    EXPECT_EQ(reply["deviceId"], "Dev-1");
    const std::int64_t code = reply["code"];
    for (std::int64_t check : {200, 1002, 1003, 1004}) EXPECT_NE(code, check) << reply.dump();
    EXPECT_FALSE(reply.contains("signResult"));
}

TEST_F(ServerLinkTest, OnlyTextSignRequestsGetAnAnswer) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    ASSERT_TRUE(svc->ConnectWs());
    ASSERT_TRUE(stub.WaitForConnections(1));  // the stub registers it a moment after the client
    StartPump(svc);

    SignRequest binary;
    binary.messageId = "binary";
    ASSERT_TRUE(stub.SendBinary(binary.Json()));
    for (std::uint64_t type : {0u, 1u, 3u}) {
        SignRequest other;
        other.messageId = "type " + std::to_string(type);
        other.type = type;
        ASSERT_TRUE(stub.Send(other.Json()));
    }
    ASSERT_TRUE(stub.Send("not json"));
    // A field of the wrong type is logged and the rest of the request is still served.
    ASSERT_TRUE(stub.Send(R"({"messageId":"partial","deviceId":5,"type":2,"serialId":"x"})"));
    ASSERT_TRUE(stub.WaitForMessages(1));
    // The loop takes the messages in order; once it reads again (it answers a ping only then),
    // every one of them has had its chance to be answered.
    ASSERT_TRUE(stub.Ping());
    ASSERT_TRUE(stub.WaitForPongs(1));

    const auto got = stub.Messages();
    ASSERT_EQ(got.size(), 1u);
    const json reply = json::parse(got[0].data);
    EXPECT_EQ(reply["messageId"], "partial");
    EXPECT_EQ(reply["deviceId"], "");
    EXPECT_EQ(reply["code"], 1002);
    const auto decodeErrors = log_.With("can not unmarshal:");
    ASSERT_EQ(decodeErrors.size(), 2u);
    EXPECT_EQ(decodeErrors[0].value("level", ""), "error");
    EXPECT_NE(decodeErrors[1].value("error", "").find("deviceId"), std::string::npos);
}

// ---- connection faults -------------------------------------------------------------------------

TEST_F(ServerLinkTest, ServerStoppedAndRestartedIsReconnected) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    ASSERT_TRUE(svc->ConnectWs());
    StartPump(svc);
    ASSERT_TRUE(stub.WaitForPings(2));  // ConnectWs's own and the loop's first

    stub.StopListening();
    stub.DropAll();
    // Refused while it is down: the loop keeps renewing and waiting.
    ASSERT_TRUE(log_.WaitFor("check ping error", 3));
    EXPECT_GE(log_.Count("read message error"), 1u);
    EXPECT_EQ(stub.Connections(), 1);

    stub.Listen();
    ASSERT_TRUE(stub.WaitForConnections(2));
    SignRequest req;
    req.serialId = "nothing";
    ASSERT_TRUE(Eventually([&] { return stub.OpenConnections() == 1 && stub.Send(req.Json()); }));
    ASSERT_TRUE(stub.WaitForMessages(1));
    EXPECT_GE(stub.Messages()[0].connection, 2);
    EXPECT_EQ(json::parse(stub.Messages()[0].data)["code"], 1002);
}

TEST_F(ServerLinkTest, QuietServerStillGetsPingsAndKeepsTheConnection) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    ASSERT_TRUE(svc->ConnectWs());
    StartPump(svc);
    ASSERT_TRUE(stub.WaitForPings(2));
    // The client answers a ping only from inside a read: two pongs, one after the other, show the
    // loop waiting in one read on the first connection instead of giving up on a quiet server.
    ASSERT_TRUE(stub.Ping());
    ASSERT_TRUE(stub.WaitForPongs(1));
    ASSERT_TRUE(stub.Ping());
    ASSERT_TRUE(stub.WaitForPongs(2));
    EXPECT_EQ(stub.Pings().size(), 2u);
    EXPECT_EQ(stub.Connections(), 1);
    EXPECT_EQ(log_.Count("check ping error") + log_.Count("read message error"), 0u);

    // Every message read is followed by the next ping.
    SignRequest ignored;
    ignored.type = 1;
    ASSERT_TRUE(stub.Send(ignored.Json()));
    EXPECT_TRUE(stub.WaitForPings(3));
}

TEST_F(ServerLinkTest, CloseCodesChooseTheLogText) {
    struct Case {
        std::optional<std::uint16_t> code;  // none: the TCP connection is dropped (1006)
        const char* logged;
        const char* inError;
    };
    const Case cases[] = {
        {1000, "socket read message error", "close 1000"},
        {1001, "read message error", "close 1001"},
        {1011, "socket read message error", "close 1011"},
        {std::nullopt, "read message error", "close 1006"},
    };
    for (const Case& c : cases) {
        const std::string name = c.code ? std::to_string(*c.code) : "drop";
        LogCapture log;
        rig::WsStub stub({});
        auto svc = Service(stub);
        ASSERT_TRUE(svc->ConnectWs());
        std::jthread pump([svc](std::stop_token st) { svc->ReadPump(st); });
        ASSERT_TRUE(stub.WaitForPings(2)) << name;
        if (c.code) {
            stub.CloseAll(*c.code, "bye");
        } else {
            stub.DropAll();
        }
        ASSERT_TRUE(Eventually([&] {
            return log.Count("read message error") + log.Count("socket read message error") > 0;
        })) << name;
        std::optional<json> first;
        for (const auto& line : log.Lines()) {
            const std::string msg = line.value("msg", "");
            if (msg == "read message error" || msg == "socket read message error") {
                first = line;
                break;
            }
        }
        ASSERT_TRUE(first) << name;
        EXPECT_EQ((*first)["msg"], c.logged) << name;
        EXPECT_EQ((*first)["level"], "error") << name;
        EXPECT_NE((*first).value("error", "").find(c.inError), std::string::npos) << first->dump();
    }
}

TEST_F(ServerLinkTest, ReadErrorsRenewAtTheLimitAcrossSuccessfulReads) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    PkServiceTestAccess::linkTimings(*svc).readErrorRenew = 3;
    ASSERT_TRUE(svc->ConnectWs());
    StartPump(svc);

    // Each dropped connection is one read error; the ping on the dead connection then fails and
    // renews it, except at the third error, where the count renews first and the ping succeeds.
    for (int drop = 1; drop <= 3; ++drop) {
        ASSERT_TRUE(Eventually([&] {
            return stub.Connections() == drop && stub.OpenConnections() == 1;
        })) << "before drop "
            << drop;
        // Two pings per connection: the connect's own and the loop's before its read.
        const std::size_t pings = 2 * static_cast<std::size_t>(drop);
        ASSERT_TRUE(stub.WaitForPings(pings)) << "before drop " << drop;
        if (drop == 3) {
            // A successful read between the errors does not reset the count.
            SignRequest ignored;
            ignored.type = 1;
            ASSERT_TRUE(stub.Send(ignored.Json()));
            ASSERT_TRUE(stub.WaitForPings(pings + 1));
        }
        // The client answers a ping only from inside a read: the pong shows the loop is back in it.
        ASSERT_TRUE(stub.Ping());
        ASSERT_TRUE(stub.WaitForPongs(static_cast<std::size_t>(drop))) << "before drop " << drop;
        stub.DropAll();
        ASSERT_TRUE(log_.WaitFor("read message error", static_cast<std::size_t>(drop)));
    }
    // The renew's own ping and the loop's next one; the loop then reads from the fourth connection.
    ASSERT_TRUE(stub.WaitForConnections(4));
    ASSERT_TRUE(stub.WaitForPings(9));
    ASSERT_TRUE(stub.Ping());
    ASSERT_TRUE(stub.WaitForPongs(4));
    EXPECT_EQ(log_.Count("read message error"), 3u);
    EXPECT_EQ(log_.Count("check ping error"), 2u);
    EXPECT_EQ(stub.Connections(), 4);
}

TEST_F(ServerLinkTest, RenewByTheOtherLoopEndsThePendingRead) {
    rig::WsStub stub({});
    auto svc = Service(stub);
    ASSERT_TRUE(svc->ConnectWs());
    StartPump(svc);
    ASSERT_TRUE(stub.WaitForPings(2));
    // Its pong shows the loop is in its read: a renew before that would only hand it the new one.
    ASSERT_TRUE(stub.Ping());
    ASSERT_TRUE(stub.WaitForPongs(1));

    svc->tryConn();
    ASSERT_TRUE(log_.WaitFor("read message error", 1));
    // The loop reads from the new connection and serves it.
    SignRequest req;
    req.serialId = "x";
    ASSERT_TRUE(Eventually([&] { return stub.WaitForPings(4, 10ms) && stub.Send(req.Json()); }));
    ASSERT_TRUE(stub.WaitForMessages(1));
    EXPECT_EQ(stub.Messages()[0].connection, 2);
    EXPECT_EQ(log_.Count("s.wsCli.Close() error: "), 0u);

    // With no connection at all, the renew logs the failed close and connects. The loop is stopped
    // first: its next ping would otherwise connect in between.
    pumps_.clear();
    { PkServiceTestAccess::link(*svc).lockConn().cli().reset(); }
    svc->tryConn();
    EXPECT_EQ(log_.Count("s.wsCli.Close() error: "), 1u);
    EXPECT_TRUE(stub.WaitForConnections(3));
}

// ---- TLS and proxy -----------------------------------------------------------------------------

TEST_F(ServerLinkTest, WssChecksTheServerCertificate) {
    const auto& pki = rig::TestPki::Get();
    struct Case {
        const char* name;
        const rig::Issued& leaf;
        bool ok;
    };
    const Case cases[] = {{"trusted", pki.leaf, true},
                          {"wrong host", pki.wrong_host_leaf, false},
                          {"unknown issuer", pki.other_leaf, false}};
    for (const Case& c : cases) {
        rig::WsStubOptions o;
        o.tls = true;
        o.identity = pki.Identity(c.leaf);
        rig::WsStub stub(o);
        ServiceSetup s;
        s.ws = stub.Url();
        s.trust = pki.Trust();
        auto svc = MakeService(s);
        const auto connected = svc->ConnectWs();
        EXPECT_EQ(connected.has_value(), c.ok)
            << c.name << ": " << (connected ? "" : connected.error().message);
        if (!connected) {
            EXPECT_EQ(connected.error().kind, net::WsError::Kind::Tls) << c.name;
            EXPECT_NE(connected.error().message.find("x509"), std::string::npos)
                << connected.error().message;
            EXPECT_EQ(PkServiceTestAccess::link(*svc).lockConn().cli(), nullptr);
        }
    }
}

// "127.1" reaches loopback without any name lookup, but proxy rules read it as a host name (only
// "localhost" and IP literals of loopback always go direct), so each case can connect either way.
constexpr const char* kShortLoopback = "127.1";

TEST_F(ServerLinkTest, DialTakesTheProxyFromTheEnvironment) {
    const auto& pki = rig::TestPki::Get();
    struct Case {
        const char* name;
        bool tls;
        std::vector<std::pair<const char*, std::string>>
            env;  // "{proxy}" and "{port}" are filled in
        bool viaProxy;
    };
    const Case cases[] = {
        {"wss with HTTPS_PROXY", true, {{"HTTPS_PROXY", "{proxy}"}}, true},
        {"wss with https_proxy", true, {{"https_proxy", "{proxy}"}}, true},
        {"ws with HTTP_PROXY", false, {{"HTTP_PROXY", "{proxy}"}}, true},
        {"wss ignores HTTP_PROXY", true, {{"HTTP_PROXY", "{proxy}"}}, false},
        {"ws ignores HTTPS_PROXY", false, {{"HTTPS_PROXY", "{proxy}"}}, false},
        {"NO_PROXY names the host",
         true,
         {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "other.example, 127.1"}},
         false},
        {"no_proxy names host and port",
         true,
         {{"HTTPS_PROXY", "{proxy}"}, {"no_proxy", "127.1:{port}"}},
         false},
        {"NO_PROXY for another port",
         true,
         {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "127.1:1"}},
         true},
    };
    for (const Case& c : cases) {
        rig::ConnectProxy proxy;
        rig::WsStubOptions so;
        so.tls = c.tls;
        if (c.tls) so.identity = pki.Identity(pki.LeafFor({kShortLoopback}));
        rig::WsStub stub(so);

        test::EnvGuard env;
        env.ClearProxies();
        for (const auto& [name, pattern] : c.env) {
            std::string value = pattern;
            if (auto at = value.find("{proxy}"); at != std::string::npos)
                value.replace(at, 7, proxy.Url());
            if (auto at = value.find("{port}"); at != std::string::npos)
                value.replace(at, 6, std::to_string(stub.port()));
            env.Set(name, value);
        }
        ServiceSetup s;
        s.ws = stub.Url("/ws", kShortLoopback);
        s.trust = pki.Trust();
        auto svc = MakeService(s);
        const auto connected = svc->ConnectWs();
        ASSERT_TRUE(connected) << c.name << ": " << connected.error().message;
        // The client is done with the upgrade once the server's answer is in; the stub counts the
        // connection only after its side has finished writing that answer.
        ASSERT_TRUE(stub.WaitForConnections(1)) << c.name;
        EXPECT_EQ(stub.Connections(), 1) << c.name;
        const auto tunnels = proxy.Tunnels();
        if (c.viaProxy) {
            ASSERT_EQ(tunnels.size(), 1u) << c.name;
            EXPECT_EQ(tunnels[0].target,
                      std::string(kShortLoopback) + ":" + std::to_string(stub.port()))
                << c.name;
        } else {
            EXPECT_TRUE(tunnels.empty()) << c.name;
        }
    }
}

TEST_F(ServerLinkTest, OnlyTheLinkObeysTheProxy) {
    const auto& pki = rig::TestPki::Get();
    rig::ConnectProxy proxy;
    test::EnvGuard env;
    env.ClearProxies();
    for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
        env.Set(n, proxy.Url());

    rig::HttpsStubOptions ho;
    ho.identity = pki.Identity(pki.LeafFor({kShortLoopback}));
    rig::HttpsStub account(ho);
    account.SetReply(rig::StubReply(200, R"({"code":200,"message":"ok"})",
                                    {{"Content-Type", "application/json"}}));
    rig::WsStubOptions so;
    so.tls = true;
    so.identity = ho.identity;
    rig::WsStub stub(so);

    ServiceSetup s;
    s.ws = stub.Url("/ws", kShortLoopback);
    s.trust = pki.Trust();
    s.account = account.Url("", kShortLoopback);
    auto svc = MakeService(s);

    // The caller-token check goes straight to the account endpoint ...
    const json reply = json::parse(svc->Handler(R"({"app":"","token":"t","type":10})"));
    EXPECT_EQ(reply["code"], 200) << reply.dump();
    EXPECT_EQ(account.Requests().size(), 1u);
    EXPECT_TRUE(proxy.Tunnels().empty());

    // ... while the server link's dial takes the tunnel.
    ASSERT_TRUE(svc->ConnectWs());
    ASSERT_EQ(proxy.Tunnels().size(), 1u);
    EXPECT_EQ(proxy.Tunnels()[0].target,
              std::string(kShortLoopback) + ":" + std::to_string(stub.port()));
}

// ---- start-up ----------------------------------------------------------------------------------

TEST_F(ServerLinkTest, StartUpInServerLinkModeOnly) {
    rig::WsStub stub({});
    config::Configuration cfg;
    cfg.DeviceID = "Dev-1";
    cfg.CertReadSecond = 0;
    cfg.TokenInfos.push_back(tokenInfo("AB12", "1234", {"k"}));

    cfg.Client.Type = 0;
    {
        auto svc = Service(stub);
        EXPECT_EQ(StartServerLink(*svc, cfg), nullptr);
        EXPECT_TRUE(PkServiceTestAccess::pins(*svc).empty());
        EXPECT_EQ(stub.Connections(), 0);
    }

    cfg.Client.Type = 1;
    auto svc = Service(stub);
    PkServiceTestAccess::putCert(*svc, "ab12", MakeCert(kTypeTridium, "AB12", true));
    std::stop_source shutdown;
    auto link = StartServerLink(*svc, cfg, shutdown.get_token());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(PkServiceTestAccess::pins(*svc).count("ab12"), 1u);
    EXPECT_EQ(PkServiceTestAccess::certKeys(*svc).count("dev-1:ab12_k"), 1u);
    // Both loops: registrations arrive and a sign request is answered.
    ASSERT_TRUE(stub.WaitForMessages(2));
    SignRequest req;
    req.messageId = "startup";
    req.serialId = "nope";
    ASSERT_TRUE(stub.Send(req.Json()));
    ASSERT_TRUE(Eventually([&] {
        for (const auto& m : stub.Messages()) {
            if (m.data.find("\"startup\"") != std::string::npos) return true;
        }
        return false;
    }));

    // The start-up stop token ends both loops; the link then joins at once.
    const auto before = std::chrono::steady_clock::now();
    shutdown.request_stop();
    link.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(ServerLinkTest, StartUpWithTheServerDown) {
    rig::WsStub stub({});
    stub.StopListening();
    auto svc = Service(stub);
    const std::vector<config::TokenInfo> infos;
    auto link = StartServerLink(*svc, infos, "dev-1", 0);
    // The failed first dial is not fatal: both loops keep trying.
    ASSERT_TRUE(log_.WaitFor("check ping error", 2));
    stub.Listen();
    EXPECT_TRUE(stub.WaitForConnections(1));
}

}  // namespace
}  // namespace tavro
