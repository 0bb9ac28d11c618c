// The parts of the agent's restart on a new display that can be tried without replacing the
// test's own process: the gate that lets the local API's calls drain, and the new environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/request_gate.hpp"
#include "app/self_restart.hpp"

namespace tavro::app {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

TEST(RequestGate, CloseWaitsForCallsInFlightAndHoldsNewOnesUntilOpen) {
    RequestGate gate(10s);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    std::atomic<bool> entered{false};
    auto handler = gate.Counted([&](int n) {
        if (n == 1) {
            entered = true;
            released.wait();
        }
        ++ran;
        return n;
    });
    auto inFlight = std::async(std::launch::async, [&] { return handler(1); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!entered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (!entered) {
        release.set_value();
        FAIL() << "the call did not start";
    }

    auto closing = std::async(std::launch::async, [&] { gate.Close(); });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);  // the call still runs
    release.set_value();
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(inFlight.get(), 1);

    auto held = std::async(std::launch::async, [&] { return handler(2); });
    EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(ran.load(), 1);
    gate.Open();
    ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(held.get(), 2);
}

TEST(RequestGate, ACallHeldLongerThanItsBoundRunsAnyway) {
    RequestGate gate(200ms);
    auto handler = gate.Counted([] { return 7; });
    gate.Close();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handler(), 7);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
}

TEST(RestartEnvironment, TakesTheDisplayOfTheStartThatAskedAndKeepsThePort) {
    const std::vector<std::string> current = {
        "HOME=/home/u",    "DISPLAY=:97", "WAYLAND_DISPLAY=wayland-9",
        "XAUTHORITY=/old", "PORT=4000",   "XDG_RUNTIME_DIR=/run/user/1000",
        "LANG=mn_MN.UTF-8"};
    const platform::DisplayEnv display = {{"DISPLAY", ":1"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}};
    struct Case {
        const char* name;
        std::optional<std::uint16_t> port;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"listening",
         41234,
         {"HOME=/home/u", "LANG=mn_MN.UTF-8", "DISPLAY=:1", "XDG_RUNTIME_DIR=/run/user/1000",
          "PORT=41234"}},
        {"not listening",
         std::nullopt,
         {"HOME=/home/u", "PORT=4000", "LANG=mn_MN.UTF-8", "DISPLAY=:1",
          "XDG_RUNTIME_DIR=/run/user/1000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(RestartEnvironment(current, display, c.port),
                    UnorderedElementsAreArray(c.want));
    }
}

}  // namespace
}  // namespace tavro::app
