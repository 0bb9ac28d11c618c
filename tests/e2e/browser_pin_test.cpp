// A page in headless Chromium asks the real agent for a signature without a PIN, so the agent's
// PIN window opens on an X server of the test's own. Then the page lets go of the request the
// ways a browser does: it closes its WebSocket with its tab still open, it navigates to another
// page, or the browser ends. Each time the PIN window must go within a second, and a page that
// closes must see its close answered (not 1006). A plain client's second request, sent while
// the window is open, waits for the first one's answer instead.
//
// A page the browser may cache and that does not close its socket as it is hidden goes into the
// back/forward cache on navigation with its socket open and silent: no agent can tell that it
// left, and its window stays. Navigation is tested from the pages that let go.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/raw_peer.hpp"
#include "app/pin_agent.hpp"
#include "e2e/browser_rig.hpp"
#include "rigs/api/ws_test_client.hpp"

namespace tavro::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test::kSign;
using test::pollUntil;

// Sends the signing request, reports what happens to its WebSocket, and waits for the test's
// command to let go of it. As it is hidden it reports whether it may be kept for coming back
// (a beacon, which outlives the page), and with closeOnPagehide closes its socket.
std::string signingPage(std::uint16_t agentPort, bool closeOnPagehide = false) {
    return R"(<!doctype html><html><body><script>
const closeOnPagehide = )" +
           json(closeOnPagehide).dump() + R"(;
function report(o) { return fetch("/result", {method: "POST", body: JSON.stringify(o)}); }
const ws = new WebSocket("ws://127.0.0.1:)" +
           std::to_string(agentPort) + R"(/ws");
ws.onopen = () => { ws.send()" +
           json(kSign).dump() + R"(); report({event: "sent"}); next(); };
ws.onmessage = (e) => report({event: "message", data: e.data});
ws.onclose = (e) => report({event: "close", code: e.code, clean: e.wasClean});
ws.onerror = () => report({event: "error"});
addEventListener("pagehide", (e) => {
  navigator.sendBeacon("/result", JSON.stringify({event: "pagehide", persisted: e.persisted}));
  if (closeOnPagehide) ws.close();
});
async function next() {
  const command = await (await fetch("/command")).text();
  if (command === "close") ws.close();
  else if (command === "navigate") location.href = "/other";
  else next();
}
</script></body></html>)";
}

class BrowserPin : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no chromium";
        pins_.Start();
    }
    void TearDown() override {
        if (::access(kChromium, X_OK) == 0) pins_.End();
    }

    // The next report of the page with the event, skipping others; null when none came.
    static json waitForEvent(PageServer& pages, const std::string& event,
                             std::chrono::milliseconds within) {
        const auto until = Clock::now() + within;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return nullptr;
            const auto report = pages.waitForReport(left);
            if (!report) return nullptr;
            json r = json::parse(*report, nullptr, false);
            if (r.is_object() && r.value("event", "") == event) return r;
        }
    }

    test::PinAgent pins_;
};

TEST_F(BrowserPin, APageThatLetsGoTakesItsPinWindowAlong) {
    using Caching = PageServer::Caching;
    enum class Leave { close, navigate, end };
    struct Row {
        const char* name;
        Caching caching;
        bool closeOnPagehide;
        Leave leave;
    };
    const Row rows[] = {
        {"ws.close() with the tab open", Caching::noStore, false, Leave::close},
        // no-store keeps the page out of the back/forward cache, so navigation ends the page and
        // the browser closes its socket; a page it may cache would keep the socket open there.
        {"navigation away from a no-store page", Caching::noStore, false, Leave::navigate},
        {"navigation away from a cacheable page that closes on pagehide", Caching::allowed, true,
         Leave::navigate},
        {"the browser's end", Caching::noStore, false, Leave::end},
    };
    int n = 0;
    for (const auto& [name, caching, closeOnPagehide, leave] : rows) {
        SCOPED_TRACE(name);
        const std::filesystem::path dir = pins_.agent().dir() / ("browser-" + std::to_string(n++));
        std::filesystem::create_directories(dir);
        PageServer pages({{"/", signingPage(pins_.agent().port(), closeOnPagehide)},
                          {"/other", "<!doctype html><html><body>elsewhere</body></html>"}},
                         caching);
        Browser browser(dir, pages.Url());
        ASSERT_TRUE(browser.started());
        ASSERT_TRUE(pollUntil([&] { return pins_.PinWindows() == 1; }, 60s))
            << "no PIN window; see " << (dir / "chromium.log");

        const auto start = Clock::now();
        switch (leave) {
            case Leave::close:
                pages.Command("close");
                break;
            case Leave::navigate:
                pages.Command("navigate");
                break;
            case Leave::end:
                browser.Terminate();
                break;
        }
        EXPECT_TRUE(pollUntil([&] { return pins_.PinWindows() == 0; }, 1s));
        std::cout
            << "[figures] " << name << ": PIN window gone after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
            << " ms\n";
        EXPECT_TRUE(pollUntil([&] { return pins_.PinWindows() == 0; }, 30s));

        if (leave == Leave::close) {
            const json closed = waitForEvent(pages, "close", 10s);
            ASSERT_TRUE(closed.is_object()) << "the page saw no close event";
            EXPECT_NE(closed["code"], 1006) << closed.dump();
            EXPECT_EQ(closed["clean"], true) << closed.dump();
        } else if (leave == Leave::navigate) {
            // The rows mean what they say only if the browser keeps the cacheable page for coming
            // back and not the no-store one.
            const json hidden = waitForEvent(pages, "pagehide", 10s);
            ASSERT_TRUE(hidden.is_object()) << "the page reported no pagehide";
            EXPECT_EQ(hidden["persisted"], caching == Caching::allowed) << hidden.dump();
            EXPECT_TRUE(pollUntil(
                [&] {
                    const auto served = pages.Served();
                    return std::find(served.begin(), served.end(), "/other") != served.end();
                },
                10s));
        }
        // The agent serves the next page as before.
        apitest::WsTestClient page(pins_.agent().port());
        EXPECT_EQ(test::codeOf(page.Request(test::kList)), 200);
    }
}

TEST_F(BrowserPin, ARequestSentWhileThePinWindowIsOpenIsAnsweredAfterTheFirst) {
    const auto client = apitest::upgraded(pins_.agent().port());
    ASSERT_TRUE(client->Send(apitest::ClientFrame(0x1, kSign)));
    ASSERT_TRUE(pollUntil([&] { return pins_.PinWindows() == 1; }, 60s));
    ASSERT_TRUE(client->Send(apitest::ClientFrame(0x1, test::kList)));
    // The early message neither closes the window nor gets its answer first.
    EXPECT_EQ(client->Read(1, 1500ms), "");
    ASSERT_EQ(pins_.PinWindows(), 1u);

    // The window goes unanswered (as another X client's destroy sends it): no PIN.
    pins_.x().Destroy(pins_.x().Shown(test::kPinTitle).front());
    const auto first = client->ReadMessage();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(test::codeOf(*first), 1003) << *first;
    const auto second = client->ReadMessage();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(test::codeOf(*second), 200) << *second;
}

}  // namespace
}  // namespace tavro::e2e
