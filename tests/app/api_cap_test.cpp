// The real agent at its connection cap: one page's idle WebSockets give way to a fresh page, a
// peer that never reads is let go with its thread, and every connection of a burst is answered.
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/raw_peer.hpp"
#include "app/api_agent.hpp"
#include "rigs/api/ws_test_client.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"

namespace tavro::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCap = 256;  // the agent's connection cap

// The agent with an account endpoint that accepts every caller token.
class CapAgent {
  public:
    CapAgent()
        : account_(rig::HttpsStubOptions{rig::TestPki::Get().Identity(rig::TestPki::Get().leaf)}) {
        account_.SetReply(rig::StubReply{200, R"({"code":200,"message":"ok"})"});
        WriteFile(trust_ / "root.pem", rig::TestPki::Get().root.CertPem());
        agent_ = std::make_unique<ApiAgent>(
            TAVRO_SIGN_PATH, "port: 0\napi_base:\n  zorbu2: " + account_.Url("/z") + "\n",
            ApiAgent::Env{{"SSL_CERT_FILE", trust_ / "root.pem"}});
    }
    ApiAgent& agent() { return *agent_; }

  private:
    rig::HttpsStub account_;
    TempFolder trust_;
    std::unique_ptr<ApiAgent> agent_;
};

int envelopeCode(const std::string& reply) {
    const auto body = nlohmann::json::parse(reply, nullptr, false);
    return body.is_object() ? body.value("code", 0) : 0;
}

// Waits until the agent's number of threads is what `wanted` asks for; false when it is not
// within the wait.
template <class Wanted>
bool waitForThreads(ApiAgent& agent, Wanted wanted, std::chrono::seconds within) {
    for (const auto until = Clock::now() + within; Clock::now() < until;) {
        if (wanted(agent.Status("Threads"))) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(AgentAtItsCap, IdleWebSocketsOfOnePageGiveWayToAFreshPage) {
    CapAgent rig;
    ASSERT_TRUE(rig.agent().Start()) << rig.agent().child().out();
    std::vector<std::unique_ptr<apitest::WsTestClient>> held;
    for (int i = 0; i < kCap; ++i) {
        held.push_back(std::make_unique<apitest::WsTestClient>(rig.agent().port()));
        ASSERT_EQ(envelopeCode(held.back()->Request("not json")), 400) << "connection " << i;
    }

    const auto start = Clock::now();
    apitest::WsTestClient page(rig.agent().port());
    const std::string listed = page.Request(R"({"type":10,"token":"t"})");
    const auto took = Clock::now() - start;
    EXPECT_EQ(envelopeCode(listed), 200) << listed;
    EXPECT_LT(took, 1s);
    std::printf("a fresh page's device list at the cap: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // The one idle longest made room, closed with 1001; the one idle next still answers.
    auto [reply, err] = held.front()->TryRead();
    EXPECT_FALSE(reply.has_value());
    EXPECT_EQ(held.front()->stream().reason().code, 1001);
    EXPECT_EQ(envelopeCode(held.back()->Request("not json")), 400);
    held.clear();
    EXPECT_EQ(rig.agent().Interrupt().exitCode, 0);
}

TEST(AgentAtItsCap, APeerThatPingsAndNeverReadsIsClosedAndItsThreadEnds) {
    CapAgent rig;
    ApiAgent& agent = rig.agent();
    ASSERT_TRUE(agent.Start()) << agent.child().out();
    const long atRest = agent.Status("Threads");
    ASSERT_GT(atRest, 0);

    // A small receive buffer, so the agent's pongs fill it soon.
    apitest::RawPeer peer(agent.port(), 4096);
    ASSERT_TRUE(peer.Send(apitest::UpgradeRequest()));
    ASSERT_TRUE(peer.ReadHead().has_value());
    ASSERT_TRUE(waitForThreads(
        agent, [&](long n) { return n > atRest; }, 10s));

    const auto start = Clock::now();
    // Pings in batches, so that the agent's side fills soon.
    constexpr int kBatch = 64;
    std::string pings64;
    for (int i = 0; i < kBatch; ++i) pings64 += apitest::ClientFrame(0x9, std::string(125, 'p'));
    // Until the agent takes no more (its pongs fill the peer's buffer, then the agent's, and the
    // agent stops reading), then no more at all.
    int pings = 0;
    while (Clock::now() - start < 20s && peer.Send(pings64, 200ms)) pings += kBatch;
    const bool ended = waitForThreads(
        agent, [&](long n) { return n <= atRest; }, 20s);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(ended) << "the connection's thread is still there";
    EXPECT_LT(took, 15s);
    std::printf(
        "a peer that never reads: closed after %lld ms and %d pings\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        pings);
    EXPECT_TRUE(agent.Running());
    apitest::WsTestClient page(agent.port());
    EXPECT_EQ(envelopeCode(page.Request("not json")), 400);
    EXPECT_EQ(agent.Interrupt().exitCode, 0);
}

TEST(AgentAtItsCap, EveryConnectionOfABurstIsAnswered) {
    constexpr int kBurst = 300;
    CapAgent rig;
    ApiAgent& agent = rig.agent();
    ASSERT_TRUE(agent.Start()) << agent.child().out();

    // Pages that connect and send their upgrade at once, all before any is read.
    std::vector<std::unique_ptr<apitest::RawPeer>> peers;
    for (int i = 0; i < kBurst; ++i) {
        peers.push_back(std::make_unique<apitest::RawPeer>(agent.port()));
        ASSERT_TRUE(peers.back()->Send(apitest::UpgradeRequest()));
    }
    int replies = 0;
    int refused = 0;
    int closedWithCode = 0;
    int silent = 0;
    for (auto& peer : peers) {
        const auto head = peer->ReadHead();
        if (head && head->rfind("HTTP/1.1 503", 0) == 0) {
            ++refused;
            continue;
        }
        if (!head || head->rfind("HTTP/1.1 101", 0) != 0) {
            ++silent;
            continue;
        }
        (void)peer->Send(apitest::ClientFrame(0x1, "not json"));  // may meet a closed connection
        const auto frame = peer->ReadFrame();
        if (frame && frame->opcode == 0x1 && envelopeCode(frame->payload) == 400) {
            ++replies;
        } else if (frame && frame->opcode == 0x8 && frame->payload.size() >= 2) {
            ++closedWithCode;
        } else {
            ++silent;
        }
    }
    std::printf("a burst of %d: %d replies, %d answered 503, %d closed with a code\n", kBurst,
                replies, refused, closedWithCode);
    EXPECT_EQ(silent, 0);
    EXPECT_EQ(replies + refused + closedWithCode, kBurst);
    EXPECT_GE(replies, 1);
    peers.clear();
    EXPECT_EQ(agent.Interrupt().exitCode, 0);
}

}  // namespace
}  // namespace tavro::test
