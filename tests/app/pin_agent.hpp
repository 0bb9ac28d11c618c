#pragma once
// The real agent with its windows on an X server of its own, an account endpoint that accepts
// every token, and a second X client that looks at the windows: for tests of PIN windows from the
// outside.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/api_agent.hpp"
#include "app/x_windows.hpp"
#include "rigs/api/ws_test_client.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"
#include "rigs/xvfb/xvfb.hpp"

namespace tavro::test {

inline const std::string kPinTitle = "Пин код";
inline const std::string kMainTitle = "Тоон гарын үсэг";
// A signing request without a PIN: it waits for a PIN window.
inline const std::string kSign = R"({"type":562,"step":2,"token":"t","data":"aGVsbG8="})";
inline const std::string kList = R"({"type":10,"token":"t"})";

inline int codeOf(const std::string& reply) {
    const auto body = nlohmann::json::parse(reply, nullptr, false);
    return body.is_object() ? body.value("code", 0) : 0;
}

// Polls pred until it holds or the time is up; returns its last value.
template <class Pred>
bool pollUntil(Pred pred, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class PinAgent {
  public:
    PinAgent()
        : stub_(rig::HttpsStubOptions{rig::TestPki::Get().Identity(rig::TestPki::Get().leaf)}) {
        stub_.SetReply(rig::StubReply{200, R"({"code":200,"message":"ok"})", {}, {}, false});
        WriteFile(trust_ / "root.pem", rig::TestPki::Get().root.CertPem());
        agent_ = std::make_unique<ApiAgent>(
            TAVRO_SIGN_PATH, "port: 0\napi_base:\n  zorbu2: " + stub_.Url("/z") + "\n",
            ApiAgent::Env{{"SSL_CERT_FILE", trust_ / "root.pem"},
                          {"DISPLAY", xvfb_.Display()},
                          {"QT_QPA_PLATFORM", "xcb"},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"XDG_CURRENT_DESKTOP", std::nullopt},
                          {"QT_QPA_PLATFORMTHEME", std::nullopt},
                          {"NO_AT_BRIDGE", "1"}});
    }

    // Starts the agent, waits for its main window and warms the account check's connection.
    void Start() {
        ASSERT_TRUE(agent_->Start(std::chrono::seconds(60))) << agent_->child().out();
        x_ = std::make_unique<XClient>(xvfb_.Display());
        ASSERT_TRUE(
            pollUntil([&] { return !x_->Shown(kMainTitle).empty(); }, std::chrono::seconds(30)));
        apitest::WsTestClient page(agent_->port());
        ASSERT_EQ(codeOf(page.Request(kList)), 200);
    }

    // SIGINT; the agent must end cleanly.
    void End() {
        const ChildResult end = agent_->Interrupt();
        EXPECT_EQ(end.exitCode, 0) << end.err;
    }

    ApiAgent& agent() { return *agent_; }
    XClient& x() { return *x_; }
    std::size_t PinWindows() { return x_->Shown(kPinTitle).size(); }

    std::size_t LogLines(const std::string& text) const {
        const std::string log = agent_->ReadLog();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

  private:
    rig::Xvfb xvfb_;
    rig::HttpsStub stub_;
    TempFolder trust_;
    std::unique_ptr<ApiAgent> agent_;
    std::unique_ptr<XClient> x_;
};

}  // namespace tavro::test
