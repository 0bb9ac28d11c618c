// PIN windows of the real agent on an X server of its own: a window lives only as long as the
// request that asked for it, another X client destroying it answers its request, and a page
// cannot open more than a bounded number of them. The figures (resident memory, threads) are
// printed as "[figures]" lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/pin_agent.hpp"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Page = std::unique_ptr<apitest::WsTestClient>;

constexpr int kMaxPinWindows = 16;

struct Figures {
    long rssKiB = 0;
    long threads = 0;
};

class PinWindowProcess : public ::testing::Test {
  protected:
    void SetUp() override { pins_.Start(); }
    void TearDown() override { pins_.End(); }

    // Pages that each ask for a signature without a PIN on a connection of their own.
    std::vector<Page> ask(int n) {
        std::vector<Page> pages;
        for (int i = 0; i < n; ++i) {
            pages.push_back(std::make_unique<apitest::WsTestClient>(agent_->port()));
            pages.back()->SendText(kSign);
        }
        return pages;
    }

    std::size_t pinWindows() { return pins_.PinWindows(); }

    // The agent's figures once its thread count has held still for half a second.
    Figures settled() {
        long last = -1;
        int same = 0;
        EXPECT_TRUE(pollUntil(
            [&] {
                const long now = agent_->Status("Threads");
                same = now == last ? same + 1 : 0;
                last = now;
                return same >= 5;
            },
            10s))
            << "the thread count never held still";
        return {agent_->Status("VmRSS"), last};
    }

    static void report(const char* when, const Figures& f) {
        std::cout << "[figures] " << when << ": resident " << f.rssKiB / 1024 << " MiB ("
                  << f.rssKiB << " KiB), " << f.threads << " threads\n";
    }

    std::size_t logLines(const std::string& text) const { return pins_.LogLines(text); }

    PinAgent pins_;
    ApiAgent* const agent_ = &pins_.agent();
    XClient& x() { return pins_.x(); }
};

TEST_F(PinWindowProcess, ClosedConnectionsTakeTheirPinWindowsAlong) {
    const Figures before = settled();
    std::vector<Page> pages = ask(12);
    ASSERT_TRUE(pollUntil([&] { return pinWindows() == 12; }, 30s)) << pinWindows();
    const Figures open = settled();

    const auto start = Clock::now();
    for (Page& p : pages) p->Drop();
    EXPECT_TRUE(pollUntil([&] { return pinWindows() == 0; }, 1s)) << pinWindows();
    const auto gone = Clock::now() - start;
    EXPECT_TRUE(pollUntil([&] { return agent_->Status("Threads") == before.threads; }, 5s))
        << agent_->Status("Threads") << " threads, " << before.threads << " before";
    const Figures after = settled();

    report("before", before);
    report("12 PIN windows", open);
    report("12 connections closed", after);
    std::cout << "[figures] windows gone "
              << std::chrono::duration_cast<std::chrono::milliseconds>(gone).count()
              << " ms after the connections closed\n";
}

TEST_F(PinWindowProcess, AWindowDestroyedByAnotherClientAnswersItsRequest) {
    std::vector<Page> pages = ask(1);
    ASSERT_TRUE(pollUntil([&] { return pinWindows() == 1; }, 30s));
    const auto window = x().Shown(kPinTitle).front();

    const auto start = Clock::now();
    x().Destroy(window);
    const auto [reply, error] = pages[0]->TryRead(1s);
    ASSERT_TRUE(reply.has_value()) << error.message();
    EXPECT_EQ(codeOf(reply->data), 1003) << reply->data;
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(pollUntil([&] { return logLines("destroyed by another program") == 1; }, 5s))
        << agent_->ReadLog();

    // The request's place is free again: the same page gets a new window.
    pages[0]->SendText(kSign);
    EXPECT_TRUE(pollUntil([&] { return pinWindows() == 1; }, 30s));
}

TEST_F(PinWindowProcess, TwentyRequestsAtOnceOpenSixteenWindowsAndTheOthersGetNoPinAtOnce) {
    constexpr int kAsked = kMaxPinWindows + 4;
    const Figures before = settled();
    std::vector<Page> pages = ask(kAsked);
    std::vector<std::future<int>> replies;
    for (Page& p : pages) {
        replies.push_back(std::async(std::launch::async, [page = p.get()] {
            const auto [reply, error] = page->TryRead(60s);
            return reply ? codeOf(reply->data) : -1;
        }));
    }
    const auto answered = [&] {
        int n = 0;
        for (auto& r : replies) n += r.wait_for(0s) == std::future_status::ready ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(pollUntil([&] { return answered() == 4; }, 3s)) << answered();
    ASSERT_TRUE(pollUntil([&] { return pinWindows() == kMaxPinWindows; }, 30s)) << pinWindows();
    EXPECT_EQ(answered(), 4);
    EXPECT_EQ(logLines("too many PIN windows are open"), 4u) << agent_->ReadLog();
    const Figures open = settled();

    // Every window goes the way another X client's destroy sends it; each request answers.
    for (auto w : x().Shown(kPinTitle)) x().Destroy(w);
    for (auto& r : replies) {
        ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(r.get(), 1003);
    }
    EXPECT_TRUE(pollUntil([&] { return pinWindows() == 0; }, 5s));
    pages.clear();
    EXPECT_TRUE(pollUntil([&] { return agent_->Status("Threads") == before.threads; }, 5s))
        << agent_->Status("Threads") << " threads, " << before.threads << " before";
    const Figures after = settled();

    report("before", before);
    report("16 PIN windows", open);
    report("after", after);
}

}  // namespace
}  // namespace tavro::test
