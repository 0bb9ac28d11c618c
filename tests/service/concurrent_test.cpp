// Many connections at once: mixed requests, per-connection order, and a connection that waits
// for a PIN window while the others go on.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rigs/softhsm/softhsm_rig.hpp"
#include "service/agent_fixture.hpp"
#include "util/base64.hpp"

namespace tavro::servicetest {
namespace {

using nlohmann::json;

struct Ask {
    std::string message;
    std::int64_t code;
};

// Requests whose replies tell them apart, so a reply answered out of order shows.
const std::vector<Ask>& mix() {
    static const std::vector<Ask> asks = {
        {R"({"token":"t","type":999})", 1013},
        {R"({"token":"t","type":289,"step":9})", 1014},
        {"not json", 400},
        {R"({"token":"t","type":10})", 200},
        {R"({"token":"t","type":562,"step":0})", 200},
        {R"({"token":"t","type":562,"step":2,"pin":"12"})", 1009},
        {R"({"token":"t","type":1074,"step":2})", 1003},
    };
    return asks;
}

class Concurrent : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rig::sharedRig().AddTokens({rig::Token("T562-conc", {rig::Cert(1)})});
        agent_ = new Agent(AgentOptions{.libsPath = rig::sharedRig().LibDir()});
    }
    static void TearDownTestSuite() {
        delete agent_;
        agent_ = nullptr;
    }
    static Agent* agent_;
};
Agent* Concurrent::agent_ = nullptr;

TEST_F(Concurrent, ThirtyTwoConnectionsWithMixedRequestsInOrder) {
    agent_->service->SetDesktop(nullptr);
    constexpr int kConnections = 32;
    constexpr int kRounds = 12;
    std::vector<std::string> failures(kConnections);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([c, &failures] {
            try {
                auto ws = agent_->connect();
                const auto& asks = mix();
                for (int i = 0; i < kRounds; ++i) {
                    // Two requests in flight before the first reply is read.
                    const Ask& a = asks[static_cast<std::size_t>(c + i) % asks.size()];
                    const Ask& b = asks[static_cast<std::size_t>(c + i + 3) % asks.size()];
                    ws.SendText(a.message);
                    ws.SendBinary(b.message);
                    const auto ra = ws.Read();
                    const auto rb = ws.Read();
                    if (!ra.text || rb.text) throw std::runtime_error("message type not kept");
                    if (json::parse(ra.data)["code"] != a.code ||
                        json::parse(rb.data)["code"] != b.code)
                        throw std::runtime_error("reply out of order: " + ra.data + " / " +
                                                 rb.data);
                }
                ws.Close(1000);
            } catch (const std::exception& e) {
                failures[static_cast<std::size_t>(c)] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int c = 0; c < kConnections; ++c)
        EXPECT_EQ(failures[static_cast<std::size_t>(c)], "") << "connection " << c;
}

TEST_F(Concurrent, WaitingForAPinHoldsBackOnlyItsOwnConnection) {
    auto desktop = std::make_shared<ScriptedDesktop>();
    desktop->hold();
    desktop->answer("1234");
    agent_->service->SetDesktop(desktop);

    auto first = agent_->connect();
    auto second = agent_->connect();
    ASSERT_EQ(json::parse(first.Request(R"({"token":"t","type":562,"step":0})"))["code"], 200);

    const std::string sign =
        json{{"token", "t"}, {"type", 562}, {"step", 2}, {"data", util::Base64Encode("x")}}.dump();
    first.SendText(sign);
    first.SendText(R"({"token":"t","type":999})");  // queued behind the waiting request
    second.SendText(sign);
    ASSERT_TRUE(desktop->waitForWaiting(2));  // two requests, two windows open at once

    auto other = agent_->connect();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(json::parse(other.Request(R"({"token":"t","type":10})"))["code"], 200);
    auto [early, err] = first.TryRead(std::chrono::milliseconds(200));
    ASSERT_FALSE(early.has_value()) << "a reply came before the PIN window closed";

    desktop->release(2);
    // `first` timed out above and was closed by the test client; `second` still gets its answer.
    const json signed_ = json::parse(second.Read().data);
    EXPECT_EQ(signed_["code"], 200) << signed_.dump();
    agent_->service->SetDesktop(nullptr);
}

TEST_F(Concurrent, RepliesKeepTheirOrderBehindAWaitingRequest) {
    auto desktop = std::make_shared<ScriptedDesktop>();
    desktop->hold();
    agent_->service->SetDesktop(desktop);
    auto ws = agent_->connect();
    ws.SendText(R"({"token":"t","type":818,"step":2})");
    ws.SendText(R"({"token":"t","type":999})");
    ASSERT_TRUE(desktop->waitForWaiting(1));
    desktop->release();
    EXPECT_EQ(json::parse(ws.Read().data)["code"], 1003);  // the window closed without a PIN
    EXPECT_EQ(json::parse(ws.Read().data)["code"], 1013);
    agent_->service->SetDesktop(nullptr);
}

TEST_F(Concurrent, AClosedConnectionEndsItsPinPromptAndOnlyItsOwn) {
    auto desktop = std::make_shared<ScriptedDesktop>();
    desktop->hold();
    agent_->service->SetDesktop(desktop);
    const std::string sign = R"({"token":"t","type":562,"step":2})";

    auto first = agent_->connect();
    auto second = agent_->connect();
    auto kept = agent_->connect();
    for (auto* ws : {&first, &second, &kept}) ws->SendText(sign);
    ASSERT_TRUE(desktop->waitForWaiting(3));

    // Each peer that goes away ends its own prompt only.
    const auto start = std::chrono::steady_clock::now();
    first.Drop();
    second.Drop();
    ASSERT_TRUE(desktop->waitForCancelled(2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // The kept connection's prompt is still waiting, and answers when its window closes.
    desktop->release();
    EXPECT_EQ(json::parse(kept.Read().data)["code"], 1003);
    EXPECT_EQ(json::parse(kept.Request(R"({"token":"t","type":10})"))["code"], 200);
    agent_->service->SetDesktop(nullptr);
}

TEST_F(Concurrent, ACancelledHandlerAnswersAsAWindowClosedWithoutAPin) {
    auto desktop = std::make_shared<ScriptedDesktop>();
    desktop->hold();
    desktop->answer("1234");  // what a window would give; a cancelled request never takes it
    agent_->service->SetDesktop(desktop);
    const std::string sign = R"({"token":"t","type":1074,"step":2})";

    std::stop_source cancel;
    std::thread waiting([&] {
        const json r = json::parse(agent_->service->Handler(sign, cancel.get_token()));
        EXPECT_EQ(r["code"], 1003) << r.dump();
    });
    ASSERT_TRUE(desktop->waitForWaiting(1));
    cancel.request_stop();
    EXPECT_TRUE(desktop->waitForNoneWaiting());
    waiting.join();

    // A request cancelled before it asks gets the same answer.
    std::stop_source before;
    before.request_stop();
    EXPECT_EQ(json::parse(agent_->service->Handler(sign, before.get_token()))["code"], 1003);
    EXPECT_EQ(desktop->cancelled(), 2);
    agent_->service->SetDesktop(nullptr);
}

}  // namespace
}  // namespace tavro::servicetest
