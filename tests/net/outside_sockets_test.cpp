// The process's connections to the outside end at once when asked, the kept ones included, and
// never a descriptor that is no longer one of them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "net/https_client.hpp"
#include "net/outside_sockets.hpp"
#include "net/ws_client.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"
#include "rigs/tls/ws_stub.hpp"

namespace tavro::net {
namespace {

using rig::TestPki;
using namespace std::chrono_literals;

// Polls every 10ms until the stub reports exactly n open connections, returning false once the
// deadline passes. The stub sees closes some time after they happen, so a single check could race
// them.
bool openConnectionsWithin(const rig::WsStub& server, int n, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (server.OpenConnections() != n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(OutsideSockets, EndingThemEndsTheWebSocketsAndTheKeptHttpsConnections) {
    const TestPki& pki = TestPki::Get();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        rig::WsStubOptions options;
        options.tls = tls;
        if (tls) options.identity = pki.Identity(pki.leaf);
        rig::WsStub ws(options);
        WsDialOptions dial;
        dial.trust = pki.Trust();
        auto conn = WsConn::Dial(ws.Url(), dial);
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(ws.WaitForConnections(1));
        // The Read runs on another thread and is blocked when the connections are ended, so the
        // test shows that a pending Read is woken with an error.
        auto reading = std::async(std::launch::async, [&] { return (*conn)->Read(); });

        rig::HttpsStub https({pki.Identity(pki.leaf)});
        // close=false keeps the connection open after the reply, leaving a kept connection for
        // EndOutsideConnections to end.
        https.SetReply(rig::StubReply{200, "ok", {}, {}, false});
        HttpsClient client({pki.Trust()});
        ASSERT_TRUE(client.Get(https.Url("/one")));
        ASSERT_TRUE(client.Get(https.Url("/two")));
        ASSERT_EQ(https.Accepts(), 1);  // the connection is kept

        EndOutsideConnections();
        EXPECT_TRUE(openConnectionsWithin(ws, 0, 5s));
        ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(reading.get());
        // After the kept connection was ended, the client dials a new one (Accepts reaches 2)
        // instead of failing on the dead one.
        auto again = client.Get(https.Url("/three"));
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(https.Accepts(), 2);
    }
}

TEST(OutsideSockets, AClosedConnectionLeavesItsNumberAlone) {
    rig::WsStub ws({});
    {
        auto conn = WsConn::Dial(ws.Url());
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(ws.WaitForConnections(1));
        ASSERT_TRUE((*conn)->Close());
    }
    ASSERT_TRUE(openConnectionsWithin(ws, 0, 5s));
    // The numbers just freed go to sockets that are not connections to the outside.
    int pairs[4][2];
    // New descriptors take the lowest free numbers, so these pairs are likely to take the ones the
    // closed connection left.
    for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    EndOutsideConnections();
    for (auto& p : pairs) {
        // MSG_NOSIGNAL makes a send on a broken pair fail with an error instead of raising
        // SIGPIPE. A byte that goes through and comes back shows the pair was left alone.
        EXPECT_EQ(::send(p[0], "x", 1, MSG_NOSIGNAL), 1);
        char c = 0;
        EXPECT_EQ(::recv(p[1], &c, 1, 0), 1);
        ::close(p[0]);
        ::close(p[1]);
    }
}

}  // namespace
}  // namespace tavro::net
