#include "net/ws_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <expected>

#include "common/error_of.hpp"
#include "net/env_guard.hpp"
#include "rigs/tls/connect_proxy.hpp"
#include "rigs/tls/test_pki.hpp"
#include "rigs/tls/ws_stub.hpp"

namespace tavro::net {
namespace {

using rig::ConnectProxy;
using rig::TestPki;
using rig::WsStub;
using rig::WsStubOptions;
using namespace std::chrono_literals;

WsDialOptions Direct(std::shared_ptr<const TrustConfig> trust = nullptr) {
    WsDialOptions o;
    o.trust = std::move(trust);
    o.proxy = ProxyConfig(ProxyEnv());
    return o;
}

// The environment decides the proxy; only the trust is ours.
WsDialOptions WithTrust(std::shared_ptr<const TrustConfig> trust) {
    WsDialOptions o;
    o.trust = std::move(trust);
    return o;
}

rig::ConnectProxyOptions MapSigner() {
    rig::ConnectProxyOptions o;
    o.host_map["signer.test"] = "127.0.0.1";
    return o;
}

WsStubOptions Tls(const rig::Issued& leaf) {
    WsStubOptions o;
    o.tls = true;
    o.identity = TestPki::Get().Identity(leaf);
    o.echo = true;
    return o;
}

TEST(WsClient, EchoesTextBinaryAndJson) {
    const TestPki& pki = TestPki::Get();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        WsStubOptions options = tls ? Tls(pki.leaf) : WsStubOptions{};
        options.echo = true;
        WsStub server(options);
        auto conn = WsConn::Dial(server.Url("/ws?x=1"), Direct(pki.Trust()));
        ASSERT_TRUE(conn) << conn.error().message;
        WsConn& c = **conn;
        EXPECT_TRUE(c.ProxyUsed().empty());

        ASSERT_TRUE(c.WriteText("hello"));
        auto m = c.Read();
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(m->type, WsMessageType::Text);
        EXPECT_EQ(m->data, "hello");

        const std::string bytes("\x00\x01\xff", 3);
        ASSERT_TRUE(c.WriteBinary(bytes));
        m = c.Read();
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(m->type, WsMessageType::Binary);
        EXPECT_EQ(m->data, bytes);

        ASSERT_TRUE(c.WriteJSON(R"({"type":1})"));
        m = c.Read();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->data, "{\"type\":1}\n");

        auto recorded = server.Messages();
        ASSERT_EQ(recorded.size(), 3u);
        EXPECT_EQ(recorded[2].text, true);
        EXPECT_EQ(recorded[2].data, "{\"type\":1}\n");

        // Nothing but the upgrade's own lines (and our product name) goes in the opening request.
        auto upgrades = server.Upgrades();
        ASSERT_EQ(upgrades.size(), 1u);
        EXPECT_EQ(upgrades[0].target, "/ws?x=1");
        EXPECT_EQ(upgrades[0].Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_FALSE(upgrades[0].HasHeader("Origin"));
        EXPECT_FALSE(upgrades[0].HasHeader("Sec-WebSocket-Protocol"));
        EXPECT_FALSE(upgrades[0].HasHeader("Sec-WebSocket-Extensions"));
    }
}

TEST(WsClient, SendsPings) {
    WsStub server({});
    auto conn = WsConn::Dial(server.Url(), Direct());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE((*conn)->Ping());
    ASSERT_TRUE((*conn)->Ping("abc"));
    // The server only sees control frames while it reads, which it always does.
    ASSERT_TRUE(server.WaitForPings(2));
    EXPECT_EQ(server.Pings(), (std::vector<std::string>{"", "abc"}));
    EXPECT_FALSE((*conn)->Ping(std::string(126, 'x')));
}

TEST(WsClient, AWriteToAPeerThatStopsReadingIsCutOff) {
    WsStubOptions options;
    options.never_read = true;
    WsStub server(options);
    WsDialOptions dial = Direct();
    dial.write_timeout = 300ms;
    auto conn = WsConn::Dial(server.Url(), dial);
    ASSERT_TRUE(conn) << conn.error().message;
    // Far more than the socket buffers of both ends hold, so the write can only end by the bound.
    const std::string big(48 * 1024 * 1024, 'x');
    const auto start = std::chrono::steady_clock::now();
    auto written = (*conn)->WriteText(big);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, WsError::Kind::Timeout) << written.error().message;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    // The connection is gone: the next write fails at once instead of waiting again.
    EXPECT_FALSE((*conn)->Ping());
    EXPECT_EQ(kWsWriteTimeout, 30s);
}

TEST(WsClient, ReadReportsHowThePeerEnded) {
    struct Case {
        const char* name;
        int close_code;  // 0: drop the TCP connection
        std::string reason;
        std::uint16_t want_code;
        std::string want_message;
    };
    const Case cases[] = {
        {"close 4000", 4000, "bye", 4000, "websocket: close 4000: bye"},
        {"going away", 1001, "", 1001, "websocket: close 1001 (going away)"},
        {"normal", 1000, "done", 1000, "websocket: close 1000 (normal): done"},
        {"dropped", 0, "", 1006, "websocket: close 1006 (abnormal closure): unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsStub server({});
        auto conn = WsConn::Dial(server.Url(), Direct());
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(server.WaitForConnections(1));
        ASSERT_TRUE(server.Send("first"));
        auto m = (*conn)->Read();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->data, "first");
        if (c.close_code == 0) {
            server.DropAll();
        } else {
            server.CloseAll(static_cast<std::uint16_t>(c.close_code), c.reason);
        }
        auto end = (*conn)->Read();
        ASSERT_FALSE(end);
        EXPECT_TRUE(end.error().IsClose());
        EXPECT_EQ(end.error().close_code, c.want_code);
        EXPECT_EQ(end.error().message, c.want_message);
        EXPECT_EQ(end.error().close_reason, c.close_code == 0 ? "unexpected EOF" : c.reason);
    }
}

// A write to a peer that has dropped the connection fails as a failed write, over TCP and TLS,
// and raises no SIGPIPE: this test process leaves SIGPIPE at its default, which would end it.
TEST(WsClient, AWriteToADroppedPeerFails) {
    const TestPki& pki = TestPki::Get();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        WsStub server(tls ? Tls(pki.leaf) : WsStubOptions{});
        auto conn = WsConn::Dial(server.Url(), Direct(pki.Trust()));
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(server.WaitForConnections(1));
        server.DropAll();
        const std::string chunk(1 << 20, 'x');
        std::expected<void, WsError> written;
        for (int i = 0; i < 64 && written; ++i) written = (*conn)->WriteText(chunk);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, WsError::Kind::Io) << written.error().message;
        EXPECT_FALSE(written.error().message.empty());
        std::printf("[ text     ] %s\n", written.error().message.c_str());
    }
}

TEST(WsClient, WriteCloseEndsTheConnectionCleanly) {
    WsStub server({});
    auto conn = WsConn::Dial(server.Url(), Direct());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(server.WaitForConnections(1));
    ASSERT_TRUE((*conn)->WriteClose(1000, "bye"));
    EXPECT_FALSE((*conn)->WriteText("after close"));
    ASSERT_TRUE((*conn)->Close());
    EXPECT_FALSE((*conn)->Close());  // only once
    EXPECT_EQ(test::ErrorOf((*conn)->WriteText("x")).message, "use of closed network connection");
    EXPECT_EQ(test::ErrorOf((*conn)->Read()).message, "use of closed network connection");
}

TEST(WsClient, DialFailures) {
    const TestPki& pki = TestPki::Get();
    WsStub wrong_host(Tls(pki.wrong_host_leaf));
    WsStub unknown(Tls(pki.other_leaf));
    WsStubOptions reject;
    reject.reject_status = 404;
    WsStub refusing(reject);
    WsStub stopped({});
    const std::string stopped_url = stopped.Url();
    stopped.StopListening();

    struct Case {
        std::string url;
        WsError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"http://127.0.0.1/ws", WsError::Kind::Url, "malformed ws or wss URL"},
        {"not a url", WsError::Kind::Url, "malformed ws or wss URL"},
        {wrong_host.Url(), WsError::Kind::Tls,
         "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
        {unknown.Url("/ws", "localhost"), WsError::Kind::Tls,
         "x509: certificate signed by unknown authority"},
        {refusing.Url(), WsError::Kind::Handshake, "websocket: bad handshake"},
        {stopped_url, WsError::Kind::Dial,
         "dial tcp 127.0.0.1:" + std::to_string(stopped.port()) + ": connect: connection refused"},
    };
    for (const auto& c : cases) {
        auto conn = WsConn::Dial(c.url, Direct(pki.Trust()));
        ASSERT_FALSE(conn) << c.url;
        EXPECT_EQ(conn.error().kind, c.kind) << c.url;
        EXPECT_EQ(conn.error().message, c.message) << c.url;
    }
    EXPECT_TRUE(wrong_host.Messages().empty());
    EXPECT_EQ(refusing.Upgrades().size(), 1u);

    // Back again on the same port.
    stopped.Listen();
    EXPECT_TRUE(WsConn::Dial(stopped_url, Direct()));
}

TEST(WsClient, OpeningIsLimited) {
    const TestPki& pki = TestPki::Get();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        WsStubOptions options = tls ? Tls(pki.leaf) : WsStubOptions{};
        options.silent = true;  // takes the TCP connection and never answers
        WsStub server(options);
        WsDialOptions dial = Direct(pki.Trust());
        dial.handshake_timeout = 300ms;
        const auto start = std::chrono::steady_clock::now();
        auto conn = WsConn::Dial(server.Url(), dial);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().kind, WsError::Kind::Timeout);
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 3s);
        EXPECT_EQ(server.Accepts(), 1);
    }
    EXPECT_EQ(kWsHandshakeTimeout, 45s);
}

class WsProxyTest : public ::testing::Test {
  protected:
    void SetUp() override { env_.ClearProxies(); }
    test::EnvGuard env_;
    const TestPki& pki_ = TestPki::Get();
};

TEST_F(WsProxyTest, WssGoesThroughTheConnectTunnelOfHttpsProxy) {
    WsStub server(Tls(pki_.LeafFor({"signer.test"})));
    ConnectProxy proxy(MapSigner());
    env_.Set("HTTPS_PROXY", proxy.Url());
    env_.Set("HTTP_PROXY", "http://127.0.0.1:1");  // not for wss

    WsDialOptions options;
    options.trust = pki_.Trust();
    auto conn = WsConn::Dial(server.Url("/ws", "signer.test"), options);
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ((*conn)->ProxyUsed(), "127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE((*conn)->WriteText("through"));
    auto m = (*conn)->Read();
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->data, "through");

    auto tunnels = proxy.Tunnels();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].target, "signer.test:" + std::to_string(server.port()));
    EXPECT_TRUE(tunnels[0].connected);
    EXPECT_TRUE(tunnels[0].proxy_authorization.empty());
    // The certificate is checked for the server's name, not the proxy's.
    EXPECT_EQ(server.Upgrades().at(0).Header("Host"),
              "signer.test:" + std::to_string(server.port()));
}

TEST_F(WsProxyTest, WsUsesHttpProxyWithItsCredentials) {
    WsStubOptions options;
    options.echo = true;
    WsStub server(options);
    ConnectProxy proxy(MapSigner());
    const std::string proxy_url = "http://user:pa%3Ass@127.0.0.1:" + std::to_string(proxy.port());
    env_.Set("http_proxy", proxy_url);

    auto conn = WsConn::Dial(server.Url("/ws", "signer.test"));
    ASSERT_TRUE(conn) << conn.error().message;
    auto tunnels = proxy.Tunnels();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].proxy_authorization, "Basic dXNlcjpwYTpzcw==");  // user:pa:ss
}

TEST_F(WsProxyTest, ProxyFailuresFailTheDial) {
    rig::ConnectProxyOptions refuse;
    refuse.reject_status = 403;
    ConnectProxy refusing(refuse);
    env_.Set("HTTPS_PROXY", refusing.Url());
    auto conn = WsConn::Dial("wss://signer.test:9/ws");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, WsError::Kind::Proxy);
    EXPECT_EQ(conn.error().message, "proxy: CONNECT signer.test:9: 403 Refused");

    env_.Set("HTTPS_PROXY", "socks5://127.0.0.1:1080");
    conn = WsConn::Dial("wss://signer.test:9/ws");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message, "proxy: unknown scheme: socks5");

    env_.Set("HTTPS_PROXY", "http://127.0.0.1:1");
    conn = WsConn::Dial("wss://signer.test:9/ws");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, WsError::Kind::Dial);
}

TEST_F(WsProxyTest, LoopbackAndNoProxyGoDirect) {
    ConnectProxy proxy;
    env_.Set("HTTPS_PROXY", proxy.Url());

    WsStub local(Tls(pki_.leaf));
    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto conn = WsConn::Dial(local.Url("/ws", host), WithTrust(pki_.Trust()));
        ASSERT_TRUE(conn) << conn.error().message;
        EXPECT_TRUE((*conn)->ProxyUsed().empty());
    }
    EXPECT_TRUE(proxy.Tunnels().empty());

    // "127.1" is loopback too, but proxy rules read it as a host name, so it shows the proxy and
    // NO_PROXY at work without leaving the machine or asking a name server.
    const std::string name = "127.1";
    WsStub server(Tls(pki_.LeafFor({name})));
    WsDialOptions dial = WithTrust(pki_.Trust());

    // Without an exception the proxy carries it ...
    auto proxied = WsConn::Dial(server.Url("/ws", name), dial);
    ASSERT_TRUE(proxied) << proxied.error().message;
    EXPECT_FALSE((*proxied)->ProxyUsed().empty());
    EXPECT_EQ(proxy.Tunnels().size(), 1u);

    // ... and a NO_PROXY entry for it (by name, by name and port) sends it straight to the server.
    for (const std::string& no_proxy : {name, name + ":" + std::to_string(server.port())}) {
        env_.Set("NO_PROXY", "other.example, " + no_proxy);
        auto direct = WsConn::Dial(server.Url("/ws", name), dial);
        ASSERT_TRUE(direct) << direct.error().message;
        EXPECT_TRUE((*direct)->ProxyUsed().empty()) << no_proxy;
    }
    EXPECT_EQ(proxy.Tunnels().size(), 1u);
}

}  // namespace
}  // namespace tavro::net
