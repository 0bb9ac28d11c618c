// A web page in headless Chromium talks to the agent: it lists the devices, reads a SoftHSM
// token's slots and certificates and signs with the PIN in the request, then posts every reply
// back to the test, which checks the signature against the returned certificate.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/browser_rig.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "service/agent_fixture.hpp"
#include "util/base64.hpp"

namespace tavro::e2e {
namespace {

using nlohmann::json;

// The text the token signs; the page sends it Base64-encoded in the last request, and the test
// verifies the returned signature over these same bytes.
constexpr std::string_view kData = "signed in the browser";

// Builds a page whose script sends the requests to the agent's WebSocket one at a time, each only
// after the previous reply, then posts all replies to the PageServer's /result. A socket error
// posts at once with the replies so far and a non-empty error, which the test checks first.
std::string page(std::uint16_t agentPort) {
    // All four requests carry the same token, which the agent's stub must later see in every
    // Authorization header. The later steps name slot 0 and index 0, the first entries of the
    // earlier replies.
    const json requests = json::array({
        json{{"token", "page-token"}, {"type", 10}},
        json{{"token", "page-token"}, {"type", 562}, {"step", 0}},
        json{{"token", "page-token"}, {"type", 562}, {"step", 1}, {"slot", 0}},
        json{{"token", "page-token"},
             {"type", 562},
             {"step", 2},
             {"slot", 0},
             {"index", 0},
             {"pin", "1234"},
             {"data", util::Base64Encode(kData)}},
    });
    // The raw strings splice the request array and the agent's port into the script; nothing in
    // them is escaped, so the JSON dump goes in as a script literal.
    return R"(<!doctype html><html><body><script>
const requests = )" +
           requests.dump() +
           R"(;
const replies = [];
function report(extra) {
  fetch("/result", {method: "POST", body: JSON.stringify({replies: replies, error: extra || ""})});
}
const ws = new WebSocket("ws://127.0.0.1:)" +
           std::to_string(agentPort) + R"(/ws");
ws.onopen = () => ws.send(JSON.stringify(requests[0]));
ws.onmessage = (event) => {
  replies.push(JSON.parse(event.data));
  if (replies.length < requests.length) ws.send(JSON.stringify(requests[replies.length]));
  else { ws.close(1000); report(); }
};
ws.onerror = () => report("websocket error");
</script></body></html>)";
}

// A reply that is not valid Base64 decodes to an empty vector, so it shows up as a failed
// comparison below rather than as an exception.
std::vector<std::uint8_t> unb64(const std::string& s) {
    auto decoded = util::Base64DecodeStd(s);
    return decoded ? *decoded : std::vector<std::uint8_t>{};
}

TEST(Browser, PageSignsWithASoftHsmTokenThroughTheAgent) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no chromium";
    // The token with one certificate is added before the agent starts, and the agent loads its
    // libraries from the same rig directory.
    rig::sharedRig().AddTokens({rig::Token("T562-browser", {rig::Cert(1)})});
    servicetest::Agent agent(servicetest::AgentOptions{.libsPath = rig::sharedRig().LibDir()});

    // The browser's profile and its log live under the rig's directory, so a failure can be traced
    // in the log named below.
    const std::filesystem::path dir = std::filesystem::path(rig::sharedRig().Dir()) / "browser";
    std::filesystem::create_directories(dir);
    PageServer pages(page(agent.port()));
    std::optional<std::string> report;
    {
        // The browser lives in its own scope so that it is killed and reaped before the report is
        // examined, whether the wait ended with a report or timed out after 90 s.
        Browser browser(dir, "http://127.0.0.1:" + std::to_string(pages.port()) + "/");
        ASSERT_TRUE(browser.started());
        report = pages.waitForReport(std::chrono::seconds(90));
    }
    ASSERT_TRUE(report.has_value()) << "the page reported nothing; see " << (dir / "chromium.log");
    const json r = json::parse(*report);
    ASSERT_EQ(r["error"], "") << r.dump();
    const json& replies = r["replies"];
    // One reply per request; the page only reports with a full set or with an error, and the error
    // was checked above.
    ASSERT_EQ(replies.size(), 4u) << r.dump();

    EXPECT_EQ(replies[0]["code"], 200);
    EXPECT_EQ(replies[0]["message"], "success");
    ASSERT_EQ(replies[1]["code"], 200) << replies[1].dump();
    EXPECT_EQ(replies[1]["result"][0]["name"], "ep2003T562-browser");  // slot description + label
    ASSERT_EQ(replies[2]["code"], 200) << replies[2].dump();
    const std::string cert64 = replies[2]["result"][0]["cert64"];
    ASSERT_EQ(replies[3]["code"], 200) << replies[3].dump();
    const auto certDer = unb64(replies[3]["result"]["cert"]);
    // The certificate returned with the signature is the same one the step-1 listing gave.
    EXPECT_EQ(certDer, unb64(cert64));
    const std::vector<std::uint8_t> data(kData.begin(), kData.end());
    EXPECT_TRUE(rig::SoftHsmRig::Verify(certDer, data, unb64(replies[3]["result"]["signature"])));

    // Every request was checked against the account endpoint with the page's token.
    const auto requests = agent.stub.Requests();
    // One stub check per page request: four requests, four checks.
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& req : requests) EXPECT_EQ(req.Header("Authorization"), "Bearer page-token");
}

}  // namespace
}  // namespace tavro::e2e
