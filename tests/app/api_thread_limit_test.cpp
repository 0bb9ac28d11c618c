// The agent at its thread limit: connections past it are refused with 503, the ones it holds go
// on, and once the load goes a fresh connection is served; the agent never aborts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/api_agent.hpp"
#include "rigs/api/ws_test_client.hpp"

namespace tavro::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const std::vector<std::pair<std::string, std::string>> kUpgrade = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
    {"Sec-WebSocket-Version", "13"}};

// The agent's answer to a message that is no JSON: the code of its envelope.
int envelopeCode(apitest::WsTestClient& page) {
    const auto body = nlohmann::json::parse(page.Request("not json"), nullptr, false);
    return body.is_object() ? body.value("code", 0) : 0;
}

TEST(AgentAtItsThreadLimit, RefusesNewConnectionsAndServesOnOnceTheLoadGoes) {
    ApiAgent agent(TAVRO_SIGN_PATH, "port: 0\n", {}, TAVRO_OWN_USER_PATH);
    const bool started = agent.Start();
    if (!started && agent.child().Finish().exitCode == 125) {
        GTEST_SKIP() << "no user namespace here, so no process limit of the agent's own";
    }
    ASSERT_TRUE(started) << agent.child().out();

    // Room for a few more threads than the agent runs at rest.
    constexpr long kRoom = 4;
    const long atRest = agent.Status("Threads");
    ASSERT_GT(atRest, 0);
    const rlimit limit{static_cast<rlim_t>(atRest + kRoom), static_cast<rlim_t>(atRest + kRoom)};
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NPROC, &limit, nullptr), 0);

    // Pages until one is refused, then more attempts past the limit.
    std::vector<std::unique_ptr<apitest::WsTestClient>> pages;
    for (long i = 0; i < kRoom + 1; ++i) {
        try {
            pages.push_back(std::make_unique<apitest::WsTestClient>(agent.port()));
        } catch (const std::runtime_error&) {
            break;
        }
    }
    EXPECT_GE(pages.size(), 1u);
    EXPECT_LE(pages.size(), static_cast<std::size_t>(kRoom));
    for (int i = 0; i < 20; ++i) {
        const auto res =
            apitest::HttpRequest(agent.port(), apitest::http::verb::get, "/ws", kUpgrade);
        ASSERT_EQ(res.result_int(), 503u) << "attempt " << i;
        EXPECT_EQ(res.body(), "Service Unavailable");
    }
    for (auto& page : pages) EXPECT_EQ(envelopeCode(*page), 400);
    ASSERT_TRUE(agent.Running());

    // The load goes: the threads of the closed connections end, and a fresh page gets in.
    for (auto& page : pages) page->Close(1000);
    pages.clear();
    std::unique_ptr<apitest::WsTestClient> fresh;
    for (const auto until = Clock::now() + apitest::kWait; !fresh;) {
        try {
            fresh = std::make_unique<apitest::WsTestClient>(agent.port());
        } catch (const std::runtime_error&) {
            ASSERT_LT(Clock::now(), until) << "no thread came free";
        }
    }
    EXPECT_EQ(envelopeCode(*fresh), 400);
    fresh->Close(1000);

    const ChildResult r = agent.Interrupt();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("terminate")));
    EXPECT_THAT(agent.ReadLog(), HasSubstr("api connection refused"));
}

}  // namespace
}  // namespace tavro::test
