// The shutdown context and the SIGINT watcher.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/shutdown.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// Polls a condition for at most a few seconds.
template <class F>
bool eventually(F f) {
    // These tests cover ShutdownContext and InterruptWatcher. ShutdownContext is a tree of
    // contexts: cancelling one ends it and everything below it, and it can run callbacks or wake
    // waiters on another thread. InterruptWatcher ends a root context on the first SIGINT, once
    // the signal has been blocked with BlockInterrupt. eventually polls every 1 ms until a
    // deadline 5 s away, then checks once more, so a condition that turns true at the last moment
    // still counts.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

TEST(ShutdownContext, ChildEndsWithItsParentButNotTheOtherWay) {
    ShutdownContext root;
    ShutdownContext child = root.Child();
    ShutdownContext grandChild = child.Child();
    ShutdownContext sibling = root.Child();

    child.Cancel();
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(grandChild.Done());
    EXPECT_FALSE(root.Done());
    EXPECT_FALSE(sibling.Done());

    root.Cancel();
    EXPECT_TRUE(sibling.Done());
    // A child made after the end is born ended.
    EXPECT_TRUE(root.Child().Done());
}

TEST(ShutdownContext, CallbacksRunOnceAndOnlyWhileRegistered) {
    ShutdownContext root;
    ShutdownContext child = root.Child();
    int calls = 0, dropped = 0;
    auto reg = child.OnDone([&] { ++calls; });
    {
        // gone is destroyed at the end of this block, which unregisters its callback, so dropped
        // stays 0.
        auto gone = child.OnDone([&] { ++dropped; });
    }

    root.Cancel();
    // Cancelling again, from the root or from the already ended child, does not run the callback a
    // second time.
    root.Cancel();
    child.Cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    // Registering on a context that has already ended runs the callback at once, inside OnDone.
    auto after = child.OnDone([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(ShutdownContext, WaitsEndWhenAnotherThreadCancels) {
    ShutdownContext root;
    ShutdownContext child = root.Child();
    // With no cancel, WaitFor returns false once its time runs out.
    EXPECT_FALSE(child.WaitFor(20ms));

    std::atomic<int> woken{0};
    std::jthread a([&] {
        child.Wait();
        ++woken;
    });
    std::jthread b([&] {
        if (child.WaitFor(30s)) ++woken;
    });
    // The one cancel on root reaches the child and wakes both the unbounded Wait and the 30 s
    // WaitFor.
    root.Cancel();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
}

// The process-wide mask is changed, so this runs in a process of its own: death tests fork.
TEST(InterruptWatcherDeathTest, FirstInterruptEndsTheContextLaterOnesAreDropped) {
    // The threadsafe style runs the death-test body in a freshly started copy of the test binary,
    // so the mask change and the watcher thread stay apart from this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each exit code from 10 to 14 marks the step that failed; only 0, with every step passed,
    // satisfies ExitedWithCode(0).
    EXPECT_EXIT(
        {
            if (!BlockInterrupt()) _exit(10);
            ShutdownContext root;
            ShutdownContext child = root.Child();
            int ended = 0;
            auto reg = child.OnDone([&] { ++ended; });
            {
                InterruptWatcher watcher(root);
                if (child.WaitFor(50ms)) _exit(11);
                kill(getpid(), SIGINT);
                if (!child.WaitFor(5s)) _exit(12);
                for (int i = 0; i < 5; ++i) kill(getpid(), SIGINT);
                if (!eventually([&] { return watcher.Taken() >= 2; })) _exit(13);
                // Pending ones may merge, so not all five are counted; none may end us.
                if (ended != 1) _exit(14);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(InterruptWatcherDeathTest, InheritedIgnoreIsUndone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // SIGINT is set to be ignored before blocking, and the watcher must still take the signal and
    // end root within 5 s; otherwise the body exits with 12.
    EXPECT_EXIT(
        {
            signal(SIGINT, SIG_IGN);
            if (!BlockInterrupt()) _exit(10);
            ShutdownContext root;
            InterruptWatcher watcher(root);
            kill(getpid(), SIGINT);
            _exit(root.WaitFor(5s) ? 0 : 12);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavro
