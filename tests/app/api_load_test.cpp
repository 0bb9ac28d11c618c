// Thirty clients send the agent 60 MiB each at once: its resident memory stays within the
// message budget and a fixed overhead, every client gets its reply or a close with 1009, and a
// device-list request is served meanwhile; afterwards the memory is given back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "app/api_agent.hpp"
#include "rigs/api/ws_test_client.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"

namespace tavro::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 30;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kMessage = 60 * kMiB;
constexpr std::size_t kChunk = kMiB;
// Bound of every wait: sanitizer builds move the 1.8 GB slowly.
constexpr auto kLong = 180s;

// A device-list request padded to the message size with a field the agent ignores.
std::string paddedRequest() {
    const std::string head = R"({"type":10,"token":"t","padding":")";
    const std::string tail = R"("})";
    return head + std::string(kMessage - head.size() - tail.size(), 'p') + tail;
}

// Hands a gate to many threads: each says when it is waiting, the test opens it once for all.
class Gate {
  public:
    void Arrive() {
        std::lock_guard lock(mu_);
        ++arrived_;
        cv_.notify_all();
    }
    bool WaitForAll(int n, std::chrono::seconds within) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, within, [&] { return arrived_ >= n; });
    }
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void WaitOpen() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// One client of the load. Like a browser it reads while it sends, so a close from the agent
// stops its sending; it sends the message a chunk at a time, all but the last chunk first.
class LoadClient {
  public:
    enum class Outcome { none, reply, tooBig, failed };

    void Run(std::uint16_t port, const std::string& message, Gate& holding, Gate& go) {
        const auto until = Clock::now() + kLong;
        try {
            ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
            ws_.write_buffer_bytes(64 * 1024);
            ws_.async_read(buf_, [this](boost::system::error_code ec, std::size_t) {
                readDone_ = true;
                readEc_ = ec;
            });
            std::size_t sent = 0;
            while (sent + kChunk < message.size() && send(message, sent, false, until))
                sent += kChunk;
            holding.Arrive();
            go.WaitOpen();
            if (!readDone_) send(message, sent, true, until);
            while (!readDone_ && ioc_.run_one_until(until) > 0) {
            }
        } catch (const std::exception& e) {
            detail_ = e.what();
            holding.Arrive();
            return;
        }
        if (!readDone_) {
            detail_ = "no answer in time";
        } else if (!readEc_) {
            outcome_ = Outcome::reply;
            const auto body =
                nlohmann::json::parse(beast::buffers_to_string(buf_.data()), nullptr, false);
            detail_ = body.is_object() ? std::to_string(body.value("code", 0)) : "no JSON";
        } else if (readEc_ == websocket::error::closed && ws_.reason().code == 1009) {
            outcome_ = Outcome::tooBig;
        } else {
            outcome_ = Outcome::failed;
            detail_ = readEc_.message();
        }
    }

    Outcome outcome() const { return outcome_; }
    const std::string& detail() const { return detail_; }

  private:
    // One frame of the message; false once the agent has answered or closed.
    bool send(const std::string& message, std::size_t at, bool last, Clock::time_point until) {
        bool written = false;
        boost::system::error_code ec;
        const std::size_t n = last ? message.size() - at : kChunk;
        ws_.async_write_some(last, asio::buffer(message.data() + at, n),
                             [&](boost::system::error_code e, std::size_t) {
                                 ec = e;
                                 written = true;
                             });
        while (!written) {
            if (ioc_.run_one_until(until) == 0) throw std::runtime_error("send timed out");
        }
        return !ec && !readDone_;
    }

    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
    beast::flat_buffer buf_;
    bool readDone_ = false;
    boost::system::error_code readEc_;
    Outcome outcome_ = Outcome::none;
    std::string detail_;
};

TEST(AgentUnderLoad, ManyLargeMessagesStayWithinTheBudget) {
    rig::HttpsStub account(
        rig::HttpsStubOptions{rig::TestPki::Get().Identity(rig::TestPki::Get().leaf)});
    account.SetReply(rig::StubReply{200, R"({"code":200,"message":"ok"})"});
    TempFolder trust;
    WriteFile(trust / "root.pem", rig::TestPki::Get().root.CertPem());
    ApiAgent agent(TAVRO_SIGN_PATH, "port: 0\napi_base:\n  zorbu2: " + account.Url("/z") + "\n",
                   {{"SSL_CERT_FILE", trust / "root.pem"}});
    ASSERT_TRUE(agent.Start()) << agent.child().out();
    const long restKiB = agent.Status("VmRSS");

    const std::string message = paddedRequest();
    Gate holding;
    Gate go;
    std::vector<LoadClient> clients(kClients);
    std::vector<std::thread> threads;
    for (auto& c : clients)
        threads.emplace_back([&] { c.Run(agent.port(), message, holding, go); });

    // Every message is in flight (or already refused): a device list is served meanwhile.
    const bool allInFlight = holding.WaitForAll(kClients, kLong);
    std::string listed;
    if (allInFlight) {
        apitest::WsTestClient page(agent.port());
        listed = page.Request(R"({"type":10,"token":"t"})");
    }
    go.Open();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(allInFlight);
    const auto list = nlohmann::json::parse(listed, nullptr, false);
    ASSERT_TRUE(list.is_object()) << listed;
    EXPECT_EQ(list.value("code", 0), 200) << listed;

    int replies = 0;
    int refused = 0;
    for (const auto& c : clients) {
        switch (c.outcome()) {
            case LoadClient::Outcome::reply:
                ++replies;
                EXPECT_EQ(c.detail(), "200");
                break;
            case LoadClient::Outcome::tooBig:
                ++refused;
                break;
            default:
                ADD_FAILURE() << "neither a reply nor 1009: " << c.detail();
        }
    }
    EXPECT_GE(replies, 1);
    const long peakKiB = agent.Status("VmHWM");
    const long afterKiB = agent.Status("VmRSS");
    std::printf(
        "resident: %ld MiB at rest, %ld MiB at the peak, %ld MiB after; %d replies, %d closed with "
        "1009\n",
        restKiB / 1024, peakKiB / 1024, afterKiB / 1024, replies, refused);
    // The budget, and for overhead the allowances, the handlers' work and the sanitizers' books.
    constexpr long kOverheadKiB = 128 * 1024;
    EXPECT_LE(peakKiB - restKiB, static_cast<long>(api::kMessageBudget / 1024) + kOverheadKiB);
    // Every message's memory went back to the system with its reply or its close. What stays
    // is the ended threads' cached stacks, and under AddressSanitizer its shadow of the blocks,
    // an eighth of all ever mapped, which it keeps after they are unmapped.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kShadowKiB = 128 * 1024;
#else
    constexpr long kShadowKiB = 0;
#endif
    EXPECT_LE(afterKiB - restKiB, 64 * 1024 + kShadowKiB);
    EXPECT_EQ(agent.Interrupt().exitCode, 0);
}

}  // namespace
}  // namespace tavro::test
