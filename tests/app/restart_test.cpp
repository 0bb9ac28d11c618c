// The parts of the agent's restart on a new display that can be tried without replacing the
// test's own process: the gate that lets the local API's calls drain, and the new environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/request_gate.hpp"
#include "app/self_restart.hpp"

namespace tavro::app {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

// Waits until the flag is set, at most 5 s.
bool becomesTrue(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return flag;
}

TEST(RequestGate, CloseWaitsForCallsInFlightAndHoldsNewOnesUntilOpen) {
    RequestGate gate;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    std::atomic<bool> entered{false};
    auto handler = gate.Counted([&](RequestGate::Call&, int n) {
        if (n == 1) {
            entered = true;
            released.wait();
        }
        ++ran;
        return n;
    });
    auto inFlight = std::async(std::launch::async, [&] { return handler(1); });
    if (!becomesTrue(entered)) {
        release.set_value();
        FAIL() << "the call did not start";
    }

    auto closing = std::async(std::launch::async, [&] { return gate.Close(10s); });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);  // the call still runs
    release.set_value();
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_THAT(closing.get(), ::testing::IsEmpty());
    EXPECT_EQ(inFlight.get(), 1);

    auto held = std::async(std::launch::async, [&] { return handler(2); });
    EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(ran.load(), 1);
    gate.Open();
    ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(held.get(), 2);
}

// A call stuck in a driver never ends: Close gives up on it after its bound and names it, and
// one that has not said what it is yet, so that the restart can say what it cuts short.
TEST(RequestGate, CloseWaitsAtMostItsBoundAndNamesTheCallsStillRunning) {
    RequestGate gate;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    using Kind = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    auto handler = gate.Counted([&](RequestGate::Call& call, Kind kind, bool stuck) {
        if (kind) call.Name(kind->first, kind->second);
        ++entered;
        if (stuck) released.wait();
    });
    handler(Kind{{10, 0}}, false);  // ended before the close: not named
    auto named = std::async(std::launch::async, [&] { handler(Kind{{562, 2}}, true); });
    auto unnamed = std::async(std::launch::async, [&] { handler(std::nullopt, true); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (entered < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (entered < 3) {
        release.set_value();
        FAIL() << "the calls did not start";
    }

    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> cut = gate.Close(300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    release.set_value();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_THAT(cut, UnorderedElementsAreArray({"type 562 step 2", "unnamed call"}));
}

// Once Close has returned, the process may replace itself at any moment: a call held at the gate
// starts only when it opens, however long it has waited (longer than the 5 s after which it once
// ran anyway).
TEST(RequestGate, NoCallStartsWhileTheGateIsClosed) {
    RequestGate gate;
    std::atomic<bool> started{false};
    auto handler = gate.Counted([&](RequestGate::Call&) { started = true; });
    EXPECT_THAT(gate.Close(1s), ::testing::IsEmpty());
    auto held = std::async(std::launch::async, [&] { handler(); });
    EXPECT_EQ(held.wait_for(6s), std::future_status::timeout);
    EXPECT_FALSE(started);
    // A second close finds nothing in flight either: nothing slipped in.
    EXPECT_THAT(gate.Close(0ms), ::testing::IsEmpty());
    gate.Open();
    EXPECT_TRUE(becomesTrue(started));
    EXPECT_EQ(held.wait_for(5s), std::future_status::ready);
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
