// Driver calls in flight, from any thread, and the gate that holds new ones back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "util/driver_calls.hpp"

namespace tavro::util {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> entered{false};
std::shared_future<void> release;
std::atomic<int> quickCalls{0};

int stuckCall(int n) {
    entered = true;
    release.wait();
    return n;
}

int quickCall(int n) {
    ++quickCalls;
    return n + 1;
}

bool becomesTrue(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return flag;
}

TEST(DriverCalls, TheGateNamesTheCallsInFlightAndHoldsNewOnesUntilOpen) {
    std::promise<void> go;
    release = go.get_future().share();
    const DriverEntry<int (*)(int)> stuck("C_Stuck", &stuckCall);
    const DriverEntry<int (*)(int)> quick("C_Quick", &quickCall);
    EXPECT_EQ(quick(1), 2);
    EXPECT_THAT(CloseDriverCalls(0ms), ::testing::IsEmpty());
    OpenDriverCalls();

    auto inFlight = std::async(std::launch::async, [&] { return stuck(7); });
    if (!becomesTrue(entered)) {
        go.set_value();
        FAIL() << "the call did not start";
    }
    // A call that does not end is named once the time is up, whatever thread made it.
    EXPECT_THAT(CloseDriverCalls(50ms), ::testing::ElementsAre("C_Stuck"));
    // New calls wait while the gate is closed, loader work included.
    auto held = std::async(std::launch::async, [&] { return quick(2); });
    auto loading =
        std::async(std::launch::async, [] { return InDriver("dlopen", [] { return 5; }); });
    EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(loading.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(quickCalls.load(), 1);

    // The call in flight ends: the gate is drained, the held calls still wait.
    go.set_value();
    EXPECT_EQ(inFlight.get(), 7);
    EXPECT_THAT(CloseDriverCalls(5s), ::testing::IsEmpty());
    EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);

    OpenDriverCalls();
    EXPECT_EQ(held.get(), 3);
    EXPECT_EQ(loading.get(), 5);
}

}  // namespace
}  // namespace tavro::util
