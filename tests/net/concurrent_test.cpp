// The clients used from several threads at once (also run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "net/https_client.hpp"
#include "net/ws_client.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"
#include "rigs/tls/ws_stub.hpp"

namespace tavro::net {
namespace {

using rig::TestPki;
using namespace std::chrono_literals;

TEST(Concurrent, HttpsRequestsFromEightThreadsShareConnections) {
    const TestPki& pki = TestPki::Get();
    rig::HttpsStub server({pki.Identity(pki.leaf)});
    server.SetHandler([](const rig::RecordedRequest& req) {
        return rig::StubReply{200, req.target, {}, 2ms};
    });
    HttpsClient client({pki.Trust()});

    constexpr int kThreads = 8;
    constexpr int kRequests = 15;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRequests; ++i) {
                    const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                    auto res = client.Get(server.Url(path),
                                          {{"Authorization", "Bearer " + std::to_string(t)}});
                    if (!res || res->status != 200 || res->body != path) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(kThreads * kRequests));
    // At most one connection per thread, each checked once.
    EXPECT_LE(server.Accepts(), kThreads);
    EXPECT_EQ(server.Handshakes(), server.Accepts());
}

// The server answers only when all kThreads requests of a round are in, so every round has that
// many in flight at once, and a round starts only when all connections of the one before are
// back in the pool. A kept connection for each of them means no round after the first connects
// again.
TEST(Concurrent, KeptConnectionsCoverEveryRequestInFlight) {
    const TestPki& pki = TestPki::Get();
    rig::HttpsStub server({pki.Identity(pki.leaf)});
    server.SetReply({200, "{}"});
    HttpsClient client({pki.Trust()});

    constexpr int kSequential = 5;
    for (int i = 0; i < kSequential; ++i) {
        auto res = client.Get(server.Url("/account"));
        ASSERT_TRUE(res) << res.error().message;
    }
    EXPECT_EQ(server.Accepts(), 1);

    constexpr int kThreads = 40;  // more than any small fixed number of kept connections
    constexpr int kRounds = 4;
    server.HoldRepliesFor(kThreads);
    std::atomic<int> failures{0};
    std::barrier roundDone(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    auto res = client.Get(server.Url("/account/" + std::to_string(t)),
                                          {{"Authorization", "Bearer page"}});
                    if (!res || res->status != 200) ++failures;
                    roundDone.arrive_and_wait();
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(kSequential + kThreads * kRounds));
    EXPECT_EQ(server.Accepts(), kThreads);
    EXPECT_EQ(server.Handshakes(), kThreads);
    // Each thread gets the connection it used last back (a connection that moves between threads
    // costs CPU on each request): once all have one, a thread's requests stay on it.
    std::map<std::string, std::set<int>> connectionsOf;
    const auto requests = server.Requests();
    for (std::size_t i = kSequential + kThreads; i < requests.size(); ++i)
        connectionsOf[requests[i].target].insert(requests[i].connection);
    EXPECT_EQ(connectionsOf.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [target, connections] : connectionsOf)
        EXPECT_EQ(connections.size(), 1u) << target;
}

TEST(Concurrent, WsReadAndWritesOnDifferentThreads) {
    const TestPki& pki = TestPki::Get();
    rig::WsStubOptions options;
    options.tls = true;
    options.identity = pki.Identity(pki.leaf);
    options.echo = true;
    rig::WsStub server(options);
    WsDialOptions dial;
    dial.trust = pki.Trust();
    dial.proxy = ProxyConfig(ProxyEnv());
    auto dialed = WsConn::Dial(server.Url(), dial);
    ASSERT_TRUE(dialed) << dialed.error().message;
    std::shared_ptr<WsConn> conn = *dialed;

    constexpr int kWriters = 3;
    constexpr int kMessages = 40;
    std::atomic<int> received{0};
    std::jthread reader([&] {
        while (received < kWriters * kMessages) {
            auto m = conn->Read();
            if (!m) break;
            ++received;
        }
    });
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < kMessages; ++i) {
                    EXPECT_TRUE(conn->WriteJSON(R"({"w":)" + std::to_string(w) + "}"));
                    if (i % 10 == 0) {
                        EXPECT_TRUE(conn->Ping());
                    }
                }
            });
        }
    }
    reader.join();
    EXPECT_EQ(received.load(), kWriters * kMessages);
    EXPECT_TRUE(server.WaitForPings(kWriters * 4));
    for (const auto& m : server.Messages()) {
        EXPECT_EQ(m.data.back(), '\n');
    }
}

TEST(Concurrent, CloseFromAnotherThreadEndsAPendingRead) {
    rig::WsStub server({});
    WsDialOptions dial;
    dial.proxy = ProxyConfig(ProxyEnv());
    auto dialed = WsConn::Dial(server.Url(), dial);
    ASSERT_TRUE(dialed) << dialed.error().message;
    std::shared_ptr<WsConn> conn = *dialed;

    std::atomic<bool> done{false};
    std::string error;
    std::jthread reader([&] {
        auto m = conn->Read();  // the server says nothing
        if (!m) error = m.error().message;
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(conn->Close());
    reader.join();
    EXPECT_EQ(error, "use of closed network connection");
    EXPECT_FALSE(conn->Ping());
}

}  // namespace
}  // namespace tavro::net
