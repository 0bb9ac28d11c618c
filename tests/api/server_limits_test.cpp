// The endpoint's bounds: the connection cap and its 503, the deadline of the HTTP request up to
// the upgrade, and the memory budget of messages being read or handled.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/websocket.hpp>

#include "api/log_environment.hpp"
#include "api/message_budget.hpp"
#include "api/raw_peer.hpp"
#include "api/server.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"
#include "rigs/api/ws_test_client.hpp"

namespace tavro::apitest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

int logLines(std::string_view what) {
    std::ifstream in(logDir() / "api.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(what) != std::string::npos ? 1 : 0;
    return n;
}

std::unique_ptr<api::Server> echoServer(api::Server::Options options) {
    auto server = std::move(*api::NewServer(std::move(options)));
    server->ResigerWs(
        [](std::string_view m, util::Cancellation) { return "got:" + std::string(m); });
    if (auto r = server->Listen(0); !r) throw std::runtime_error(r.error());
    return server;
}

const std::vector<std::pair<std::string, std::string>> kUpgrade = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
    {"Sec-WebSocket-Version", "13"}};

// A page's WebSocket, once the server has room for it: a refused attempt is retried until it
// gets in.
std::unique_ptr<WsTestClient> connectOnceFree(std::uint16_t port) {
    const auto until = Clock::now() + kWait;
    for (;;) {
        try {
            return std::make_unique<WsTestClient>(port);
        } catch (const std::runtime_error&) {
            if (Clock::now() > until) throw;
        }
    }
}

// A server whose "hold" messages wait until the test releases them; other messages are echoed.
class HoldingServer {
  public:
    explicit HoldingServer(api::Server::Options options)
        : server_(std::move(*api::NewServer(std::move(options)))) {
        server_->ResigerWs([this](std::string_view m, util::Cancellation) {
            if (m != "hold") return "got:" + std::string(m);
            std::unique_lock lock(mu_);
            ++holding_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
            return std::string("held");
        });
        if (auto r = server_->Listen(0); !r) throw std::runtime_error(r.error());
    }
    api::Server& server() { return *server_; }
    std::uint16_t port() const { return server_->Port(); }
    bool WaitHolding(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kWait, [&] { return holding_ >= n; });
    }
    void Release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int holding_ = 0;
    bool released_ = false;
    std::unique_ptr<api::Server> server_;
};

TEST(Limits, PastTheCapAnUpgradeGets503WhileEveryConnectionHasAMessageInHand) {
    const int before = logLines("api connection refused");
    HoldingServer s({.maxConnections = 3});
    std::vector<std::unique_ptr<WsTestClient>> pages;
    for (int i = 0; i < 3; ++i) {
        pages.push_back(std::make_unique<WsTestClient>(s.port()));
        pages.back()->SendText("hold");
    }
    ASSERT_TRUE(s.WaitHolding(3));
    for (const auto& [name, method, headers] : std::vector<
             std::tuple<const char*, http::verb, std::vector<std::pair<std::string, std::string>>>>{
             {"upgrade", http::verb::get, kUpgrade},
             {"another upgrade", http::verb::get, kUpgrade},
             {"preflight", http::verb::options, {}}}) {
        SCOPED_TRACE(name);
        const auto res = HttpRequest(s.port(), method, "/ws", headers);
        EXPECT_EQ(res.result_int(), 503u);
        EXPECT_EQ(res.body(), "Too Many Connections");
        EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    }
    s.Release();
    for (auto& page : pages) EXPECT_EQ(page->Read().data, "held");

    // Idle now: a fresh page gets in.
    WsTestClient fresh(s.port());
    EXPECT_EQ(fresh.Request("new"), "got:new");
    s.server().Stop();
    EXPECT_EQ(logLines("api connection refused") - before, 1);  // once for the run of refusals
}

// The close code the server ended a page's connection with (-1 when a message came instead).
// The server closes an evicted connection right after its close frame, so the page's end of the
// closing handshake may fail: the code is what counts.
int closeCode(WsTestClient& page) {
    auto [reply, err] = page.TryRead();
    if (reply || err == asio::error::timed_out) return -1;
    return page.stream().reason().code;
}

// A connection turns idle once its reply is written, which its page may read first: time for the
// server's thread to get there before the cap looks.
void letRepliesSettle() {
    std::this_thread::sleep_for(100ms);
}

TEST(Limits, AtTheCapTheWebSocketIdleLongestGivesWayWith1001) {
    HoldingServer s({.maxConnections = 3});
    WsTestClient a(s.port());
    WsTestClient b(s.port());
    WsTestClient c(s.port());
    EXPECT_EQ(b.Request("1"), "got:1");
    EXPECT_EQ(c.Request("2"), "got:2");
    EXPECT_EQ(a.Request("3"), "got:3");  // a was idle longest, but no more: b is now
    letRepliesSettle();

    WsTestClient d(s.port());
    EXPECT_EQ(d.Request("4"), "got:4");
    EXPECT_EQ(closeCode(b), 1001);

    // A connection with a message in hand keeps its slot though it has waited longest.
    c.SendText("hold");
    ASSERT_TRUE(s.WaitHolding(1));
    letRepliesSettle();
    WsTestClient e(s.port());
    EXPECT_EQ(e.Request("5"), "got:5");
    EXPECT_EQ(closeCode(a), 1001);
    s.Release();
    EXPECT_EQ(c.Read().data, "held");
    EXPECT_EQ(c.Request("6"), "got:6");
    EXPECT_EQ(d.Request("7"), "got:7");
}

// The WebSocket layer reads what has come in pieces of its own: a short request and the start of
// the next one, sent together, arrive in one read. Such a connection has a message in hand once
// its reply is written, and a connection that only waits is taken in its place, though it has
// waited less long.
TEST(Limits, AConnectionWithItsNextMessageBegunIsNeverTakenForIdle) {
    auto server = echoServer({.maxConnections = 2});
    auto half = upgraded(server->Port());
    const std::string next = ClientFrame(0x1, std::string(3000, 'n'));
    ASSERT_TRUE(half->Send(ClientFrame(0x1, "first") + next.substr(0, 1000)));
    EXPECT_EQ(half->ReadMessage(), "got:first");

    WsTestClient idle(server->Port());
    EXPECT_EQ(idle.Request("x"), "got:x");
    letRepliesSettle();
    WsTestClient page(server->Port());
    EXPECT_EQ(page.Request("y"), "got:y");
    EXPECT_EQ(closeCode(idle), 1001);

    // The half-read message goes on where it stopped.
    ASSERT_TRUE(half->Send(next.substr(1000)));
    EXPECT_EQ(half->ReadMessage(), "got:" + std::string(3000, 'n'));
}

// A peer that sends its HTTP request a byte at a time and never finishes it.
class SlowPeer {
  public:
    explicit SlowPeer(std::uint16_t port) : opened_(Clock::now()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("connect");
        }
        Trickle("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    ~SlowPeer() { ::close(fd_); }
    SlowPeer(const SlowPeer&) = delete;
    SlowPeer& operator=(const SlowPeer&) = delete;

    void Trickle(std::string_view bytes) {
        (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // How long after its connect the server ended the connection; nullopt if it did not within
    // the wait.
    std::optional<Clock::duration> WaitForEnd(Clock::time_point until) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
                return std::nullopt;
            char b[64];
            if (::recv(fd_, b, sizeof b, MSG_DONTWAIT) <= 0) return Clock::now() - opened_;
        }
    }

  private:
    int fd_ = -1;
    Clock::time_point opened_;
};

TEST(Limits, SlowRequestsEndAtTheDeadlineAndMakeRoomForAPage) {
    constexpr auto kDeadline = 1s;
    constexpr auto kGrace = 200ms;
    constexpr std::size_t kCap = 4;
    auto server =
        echoServer({.maxConnections = kCap, .handshakeTimeout = kDeadline, .requestGrace = kGrace});
    std::vector<std::unique_ptr<SlowPeer>> slow;
    for (std::size_t i = 0; i < kCap; ++i)
        slow.push_back(std::make_unique<SlowPeer>(server->Port()));
    // A byte every 100 ms each: a deadline per read would never fire.
    std::jthread trickle([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            for (auto& peer : slow) peer->Trickle("x");
            std::this_thread::sleep_for(100ms);
        }
    });

    // Every slot is held by a slow request, and a page gets in once they are past the grace.
    const auto first = Clock::now();
    std::unique_ptr<WsTestClient> page;
    ASSERT_NO_THROW(page = connectOnceFree(server->Port()));
    EXPECT_GE(Clock::now() - first, kGrace);
    EXPECT_EQ(page->Request("page"), "got:page");

    int early = 0;
    const auto until = Clock::now() + kWait;
    for (auto& peer : slow) {
        const auto ended = peer->WaitForEnd(until);
        ASSERT_TRUE(ended.has_value()) << "a slow request outlived its deadline";
        if (*ended < kDeadline) ++early;
    }
    trickle.request_stop();
    trickle.join();
    EXPECT_LE(early, 1);  // only the one that made room for the page
    // The page's WebSocket outlives the deadline.
    EXPECT_EQ(page->Request("later"), "got:later");
}

TEST(Limits, EveryConnectionOfABurstIsAnsweredOrWaitsInTheBacklog) {
    // Connections that send nothing yet fill the slots and the refusals; the rest wait in the
    // backlog. Once all send their requests, each gets an answer.
    constexpr int kBurst = 150;
    auto server = echoServer({.maxConnections = 4, .requestGrace = 1h});
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < kBurst; ++i) peers.push_back(std::make_unique<RawPeer>(server->Port()));
    for (auto& peer : peers) ASSERT_TRUE(peer->Send(UpgradeRequest()));
    int upgraded = 0;
    int refused = 0;
    int silent = 0;
    for (auto& peer : peers) {
        const auto head = peer->ReadHead();
        if (!head) {
            ++silent;
        } else if (head->rfind("HTTP/1.1 101", 0) == 0) {
            ++upgraded;
        } else if (head->rfind("HTTP/1.1 503", 0) == 0) {
            ++refused;
        }
    }
    EXPECT_EQ(silent, 0);
    EXPECT_EQ(upgraded + refused, kBurst);
    EXPECT_GE(upgraded, 4);
}

TEST(Limits, APeerThatDoesNotReadIsClosedAtTheWriteTimeout) {
    constexpr auto kTimeout = 300ms;
    const std::string big(std::size_t{16} << 20, 'r');
    auto server = std::move(*api::NewServer({.writeTimeout = kTimeout}));
    server->ResigerWs([&](std::string_view m, util::Cancellation) {
        return m == "big" ? big : std::string("ok");
    });
    ASSERT_TRUE(server->Listen(0));
    std::string pings;
    for (int i = 0; i < 64; ++i) pings += ClientFrame(0x9, std::string(125, 'p'));
    // What the peer sends before it waits, never reading.
    const std::pair<const char*, std::function<void(RawPeer&)>> rows[] = {
        // Pings until the server takes no more: their pongs fill the peer's buffer.
        {"pings",
         [&](RawPeer& peer) {
             const auto until = Clock::now() + kWait;
             while (Clock::now() < until && peer.Send(pings, 200ms)) {
             }
         }},
        // A request whose reply is larger than what the sockets hold.
        {"a reply", [](RawPeer& peer) { EXPECT_TRUE(peer.Send(ClientFrame(0x1, "big"))); }}};
    for (const auto& [name, send] : rows) {
        SCOPED_TRACE(name);
        const int before = logLines("Connection timed out");
        RawPeer peer(server->Port(), 4096);
        ASSERT_TRUE(peer.Send(UpgradeRequest()));
        ASSERT_TRUE(peer.ReadHead().has_value());
        send(peer);
        const auto stalled = Clock::now();
        while (logLines("Connection timed out") == before && Clock::now() < stalled + kWait)
            std::this_thread::sleep_for(20ms);
        EXPECT_GT(logLines("Connection timed out"), before);
        // Room for building a 16 MiB reply under a sanitizer on a busy machine; a peer held for
        // good would take the whole wait.
        EXPECT_LT(Clock::now() - stalled, kTimeout + 6s);
    }
    // The server still serves others.
    WsTestClient page(server->Port());
    EXPECT_EQ(page.Request("x"), "ok");
}

TEST(Limits, MessagesShareTheMemoryBudget) {
    // 1.5 MiB grows its block to 2 MiB, through 1 MiB and 2 MiB held at once while it is copied.
    // One such message fits a 4 MiB budget; a second one cannot grow beside it.
    const std::string large(std::size_t{3} << 19, 'L');
    std::mutex mu;
    std::condition_variable cv;
    bool handling = false;
    bool release = false;
    auto server = std::move(*api::NewServer({.messageBudget = std::size_t{4} << 20}));
    server->ResigerWs([&](std::string_view m, util::Cancellation) {
        if (m.size() < 100) return "got:" + std::string(m);
        std::unique_lock lock(mu);
        handling = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::to_string(m.size());
    });
    ASSERT_TRUE(server->Listen(0));
    const int before = logLines("message too big for the memory left");

    WsTestClient first(server->Port());
    first.SendText(large);
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return handling; }));
    }
    WsTestClient second(server->Port());
    second.SendText(large);
    auto [reply, err] = second.TryRead();
    EXPECT_FALSE(reply.has_value());
    EXPECT_EQ(err, websocket::error::closed);
    EXPECT_EQ(second.stream().reason().code, 1009);

    // Small messages do not wait for the budget.
    WsTestClient small(server->Port());
    EXPECT_EQ(small.Request("x"), "got:x");

    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(first.Read().data, std::to_string(large.size()));
    // The first message's memory is back in the budget.
    WsTestClient third(server->Port());
    third.SendText(large);
    EXPECT_EQ(third.Read().data, std::to_string(large.size()));
    server->Stop();
    EXPECT_EQ(logLines("message too big for the memory left") - before, 1);
}

TEST(MessageBudget, AnAccountWaitsOnlyWhileItHoldsNothing) {
    // Allowance 10, budget 100.
    api::MessageBudget budget(100);
    api::BudgetAccount holder(budget, 10, 1h);
    ASSERT_TRUE(holder.Cover(90));  // holds 80
    EXPECT_EQ(budget.InUse(), 80u);

    // One that holds some is refused at once, however long it may wait.
    api::BudgetAccount other(budget, 10, 1h);
    ASSERT_TRUE(other.Cover(20));  // holds 10
    EXPECT_FALSE(other.Cover(40));
    EXPECT_EQ(other.Held(), 10u);
    EXPECT_TRUE(other.Cover(0));
    EXPECT_EQ(budget.InUse(), 80u);

    // One that holds nothing gets what another gives back.
    std::atomic<bool> granted{false};
    std::thread waiter([&] {
        api::BudgetAccount fresh(budget, 10, 1h);
        granted = fresh.Cover(60);
    });
    EXPECT_TRUE(holder.Cover(10));  // gives all back
    waiter.join();
    EXPECT_TRUE(granted);
    EXPECT_EQ(budget.InUse(), 0u);

    // A wait ends at its bound, and at Stop.
    ASSERT_TRUE(holder.Cover(110));
    api::BudgetAccount brief(budget, 0, 10ms);
    EXPECT_FALSE(brief.Cover(1));
    std::thread stopped([&] {
        api::BudgetAccount patient(budget, 0, 1h);
        EXPECT_FALSE(patient.Cover(1));
    });
    budget.Stop();
    stopped.join();
    EXPECT_FALSE(other.Cover(20));
}

}  // namespace
}  // namespace tavro::apitest
