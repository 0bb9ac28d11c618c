// The token a handler call gets: it fires when the page goes away during the call (its close
// frame came, or its TCP connection closed or was reset) or the server stops, and never for a
// peer that idles or sends its next message early.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/beast/websocket.hpp>

#include "api/log_environment.hpp"
#include "api/raw_peer.hpp"
#include "api/server.hpp"
#include "rigs/api/ws_test_client.hpp"

namespace tavro::apitest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// A server whose "hold" messages wait until their token fires or the test releases them, and
// whose other messages say whether their token had fired on entry.
class HoldingServer {
  public:
    HoldingServer() : server_(std::move(*api::NewServer())) {
        server_->ResigerWs([this](std::string_view m, util::Cancellation cancel) {
            const std::stop_token cancelled = cancel.Token();
            if (m != "hold") return std::string(cancelled.stop_requested() ? "fired" : "clear");
            // Before the lock: a token that has fired already runs the callback at once.
            std::stop_callback wake(cancelled, [this] {
                std::lock_guard l(mu_);
                changed_.notify_all();
            });
            std::unique_lock lock(mu_);
            ++entered_;
            changed_.notify_all();
            changed_.wait_for(lock, 20s, [&] { return cancelled.stop_requested() || released_; });
            const bool wasCancelled = cancelled.stop_requested();
            outcomes_.push_back(wasCancelled ? "cancelled" : "released");
            if (wasCancelled) cancelledAt_ = Clock::now();
            changed_.notify_all();
            return outcomes_.back();
        });
        if (auto r = server_->Listen(0); !r) throw std::runtime_error(r.error());
    }

    api::Server& server() { return *server_; }
    std::uint16_t port() const { return server_->Port(); }

    bool WaitEntered(int n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, kWait, [&] { return entered_ >= n; });
    }
    // The outcome of the next held call to end, or nothing within the wait.
    std::optional<std::string> WaitOutcome(std::chrono::milliseconds wait) {
        std::unique_lock lock(mu_);
        if (!changed_.wait_for(lock, wait, [&] { return taken_ < outcomes_.size(); }))
            return std::nullopt;
        return outcomes_[taken_++];
    }
    Clock::time_point CancelledAt() {
        std::lock_guard lock(mu_);
        return cancelledAt_;
    }
    void Release() {
        std::lock_guard lock(mu_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
    std::vector<std::string> outcomes_;
    std::size_t taken_ = 0;
    Clock::time_point cancelledAt_;
    std::unique_ptr<api::Server> server_;
};

TEST(Cancellation, APeerThatGoesAwayReleasesItsCallWithinASecond) {
    const std::pair<const char*, std::function<void(WsTestClient&)>> rows[] = {
        {"closed", [](WsTestClient& ws) { ws.Drop(); }},
        {"reset",
         [](WsTestClient& ws) {
             const linger hard{1, 0};  // close() then sends a reset
             auto& socket = ws.stream().next_layer();
             ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
             boost::system::error_code ignored;
             socket.close(ignored);
         }},
        {"closed its sending side", [](WsTestClient& ws) {
             boost::system::error_code ignored;
             ws.stream().next_layer().shutdown(tcp::socket::shutdown_send, ignored);
         }}};
    HoldingServer s;
    int n = 0;
    for (const auto& [name, leave] : rows) {
        SCOPED_TRACE(name);
        WsTestClient ws(s.port());
        ws.SendText("hold");
        ASSERT_TRUE(s.WaitEntered(++n));
        const auto left = Clock::now();
        leave(ws);
        EXPECT_EQ(s.WaitOutcome(kWait), "cancelled");
        EXPECT_LT(s.CancelledAt() - left, 1s);
    }
}

TEST(Cancellation, APeerThatIdlesOrSendsMoreKeepsItsCall) {
    HoldingServer s;
    WsTestClient ws(s.port());
    // Idle between calls: the next call starts with its token clear.
    EXPECT_EQ(ws.Request("check"), "clear");
    WsTestClient idle(s.port());

    // The next message arrives while the call runs.
    ws.SendText("hold");
    ASSERT_TRUE(s.WaitEntered(1));
    ws.SendText("check");
    EXPECT_EQ(s.WaitOutcome(500ms), std::nullopt);
    s.Release();
    EXPECT_EQ(ws.Read().data, "released");
    EXPECT_EQ(ws.Read().data, "clear");
    EXPECT_EQ(idle.Request("check"), "clear");
}

// A page's close frame, however it arrives, ends the call it waits for and every call after it;
// the close is answered with the page's own code once the replies are written.
TEST(Cancellation, AClosingPageReleasesItsCallsAndGetsItsCloseAnswered) {
    const auto close = [](std::uint16_t code) {
        const char payload[] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        return ClientFrame(0x8, std::string_view(payload, sizeof payload));
    };
    struct Row {
        const char* name;
        std::string withRequest;  // in the packet of the request
        std::string later;        // once the call runs
        std::uint16_t code;
        int calls;
    };
    const Row rows[] = {
        {"a close while the call runs", "", close(1000), 1000, 1},
        {"a close with its reason, in two pieces", "",
         ClientFrame(0x8, std::string("\x0f\xa1") + "leaving"), 4001, 1},
        {"a close in the packet of the request", close(1001), "", 1001, 1},
        {"a close behind the page's next request", "", ClientFrame(0x1, "hold") + close(1000), 1000,
         2},
    };
    HoldingServer s;
    int entered = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto peer = upgraded(s.port());
        ASSERT_TRUE(peer->Send(ClientFrame(0x1, "hold") + row.withRequest));
        ASSERT_TRUE(s.WaitEntered(++entered));
        const auto left = Clock::now();
        if (row.later.size() > 4) {
            // Split inside the first frame's header, as a slow network may.
            ASSERT_TRUE(peer->Send(row.later.substr(0, 1)));
            std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(peer->Send(row.later.substr(1)));
        }
        for (int i = 0; i < row.calls; ++i) {
            EXPECT_EQ(s.WaitOutcome(kWait), "cancelled");
            EXPECT_EQ(peer->ReadMessage(), "cancelled");
        }
        entered += row.calls - 1;
        EXPECT_LT(s.CancelledAt() - left, 1s);
        EXPECT_EQ(serverClose(*peer), row.code);
    }
}

TEST(Cancellation, StopCancelsARunningCall) {
    HoldingServer s;
    WsTestClient ws(s.port());
    ws.SendText("hold");
    ASSERT_TRUE(s.WaitEntered(1));
    std::thread stopper([&] { s.server().Stop(); });
    EXPECT_EQ(s.WaitOutcome(kWait), "cancelled");
    stopper.join();
}

}  // namespace
}  // namespace tavro::apitest
