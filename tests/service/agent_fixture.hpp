#pragma once
// The whole request road for tests: an HTTPS account stub with the test CA, the service object
// trusting that CA, and the local API server on an ephemeral port, plus scripted stand-ins for
// the desktop and the card readers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "pcsc/card_api.hpp"
#include "rigs/api/ws_test_client.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"
#include "service/desktop.hpp"
#include "service/device_list.hpp"
#include "service/pk_service.hpp"

namespace tavro::servicetest {

// A PC/SC object with one empty reader and no card.
class EmptyReaders final : public pcsc::CardAccess {
  public:
    bool EstablishContext() override { return true; }
    bool HasContext() const override { return true; }
    std::optional<pcsc::ReaderListing> FindSmartcards() override {
        pcsc::ReaderListing l;
        pcsc::ReaderEntry r;
        r.name = "Test Reader 00 00";
        r.state = "empty";
        r.eventState = 0x10;
        l.reader.push_back(r);
        return l;
    }
    std::unique_ptr<pcsc::CardConnection> Connect(std::string_view) override { return nullptr; }
    std::string LastErrorText() const override { return "no card"; }
};

// A desktop whose PIN windows answer from a script. With hold() set, each prompt waits until
// release() (or the request is cancelled, or the bounded wait runs out, each of which answers no
// PIN).
class ScriptedDesktop final : public Desktop {
  public:
    std::string PromptPin(const PinContext& context, std::stop_token cancel) override {
        std::unique_lock lock(mu_);
        contexts_.push_back(context);
        ++waiting_;
        changed_.notify_all();
        const bool released = changed_.wait_for(lock, cancel, std::chrono::seconds(20),
                                                [&] { return !held_ || releases_ > 0; });
        --waiting_;
        if (held_ && released) --releases_;
        if (!released) {
            if (cancel.stop_requested()) ++cancelled_;
            changed_.notify_all();
            return {};
        }
        if (answers_.empty()) return pin_;
        std::string next = answers_.front();
        answers_.pop_front();
        return next;
    }
    void ShowAbout() override { ++abouts; }
    void SetTooltip(const std::string&) override {}

    void answer(std::string pin) {
        std::lock_guard lock(mu_);
        pin_ = std::move(pin);
    }
    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    // Lets n held prompts return.
    void release(int n = 1) {
        std::lock_guard lock(mu_);
        releases_ += n;
        changed_.notify_all();
    }
    // Waits until n prompts are waiting at once.
    bool waitForWaiting(int n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
    }
    // Waits until no prompt is waiting.
    bool waitForNoneWaiting() {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ == 0; });
    }
    std::vector<PinContext> contexts() const {
        std::lock_guard lock(mu_);
        return contexts_;
    }
    // Prompts that ended because their request was cancelled.
    int cancelled() const {
        std::lock_guard lock(mu_);
        return cancelled_;
    }
    // Waits until n prompts have ended so.
    bool waitForCancelled(int n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return cancelled_ >= n; });
    }

    std::atomic<int> abouts{0};

  private:
    mutable std::mutex mu_;
    std::condition_variable_any changed_;
    std::vector<PinContext> contexts_;
    std::deque<std::string> answers_;
    std::string pin_;
    bool held_ = false;
    int releases_ = 0;
    int waiting_ = 0;
    int cancelled_ = 0;
};

class CountingWindow final : public DesktopWindow {
  public:
    void Invalidate() const override { ++count; }
    mutable std::atomic<int> count{0};
};

struct AgentOptions {
    std::string libsPath = "/nonexistent-tavro-libs";
    std::chrono::milliseconds callerTokenTimeout = std::chrono::seconds(5);
    bool sendIntermediate = true;
};

// Account stub + service + local API server. The stub accepts every caller unless told
// otherwise; base URLs are <stub>/z, <stub>/q and <stub>/t.
class Agent {
  public:
    explicit Agent(AgentOptions o = {})
        : stub(rig::HttpsStubOptions{
              rig::TestPki::Get().Identity(rig::TestPki::Get().leaf, o.sendIntermediate)}) {
        stub.SetReply(rig::StubReply{200, R"({"code":200,"message":"ok"})", {}, {}, false});
        devices = std::make_shared<DeviceList>();
        PkService::Options options;
        options.trust = rig::TestPki::Get().Trust();
        options.callerTokenTimeout = o.callerTokenTimeout;
        options.sCard = NewSCardDrive(std::make_shared<EmptyReaders>());
        platform::PlatformInfo gi;
        gi.OSName = "linux";
        service = New(gi, {stub.Url("/z"), stub.Url("/q"), stub.Url("/t"), "wss://127.0.0.1:1/ws"},
                      "Dev-1", 7, devices, o.libsPath, std::move(options));
        server = std::move(*api::NewServer());
        server->ResigerWs([svc = service.get()](std::string_view m, util::Cancellation cancelled) {
            return svc->Handler(m, std::move(cancelled));
        });
        if (auto listening = server->Listen(0); !listening)
            throw std::runtime_error(listening.error());
    }
    ~Agent() { server->Stop(); }

    std::uint16_t port() const { return server->Port(); }
    apitest::WsTestClient connect() const { return apitest::WsTestClient(port()); }

    rig::HttpsStub stub;
    std::shared_ptr<DeviceList> devices;
    std::shared_ptr<PkService> service;
    std::unique_ptr<api::Server> server;
};

}  // namespace tavro::servicetest
