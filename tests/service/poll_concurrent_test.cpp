// The poll on its own thread: the loop survives a failing pass, stops at once, and runs beside
// API-style requests, a PIN change and readers of the published list on the same drivers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pin/pin_rules.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "service/device_poll.hpp"
#include "service/pk_service_access.hpp"
#include "service/poll_fakes.hpp"
#include "util/base64.hpp"

// The rig's tokens all run on SoftHSM2, which fills token infos with the non-reentrant gmtime;
// the poll lists the driver of one type while a request lists another, as it may with the real
// vendor modules, which are libraries of their own. Only ThreadSanitizer reads this hook.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libsofthsm2.so\n";
}

namespace tavro::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

void provisionTokens() {
    static const bool done = [] {
        rig::CertObject a = rig::Cert(0);
        a.subject = {{"CN", "Concurrent 562"}};
        rig::CertObject b = rig::Cert(1);
        b.subject = {{"CN", "Concurrent 1074"}};
        rig::sharedRig().AddTokens({rig::Token("T562-a", {a}), rig::Token("T1074-a", {b})});
        return true;
    }();
    (void)done;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(RunRecovered, LogsTheEscapedFailureAndReturns) {
    LogCapture logs;
    runRecovered("device poll", [] { throw std::runtime_error("boom in pass"); });
    runRecovered("certificate read", [] { throw 42; });
    bool ran = false;
    runRecovered("quiet", [&] { ran = true; });
    EXPECT_TRUE(ran);
    const auto poll = logs.With("device poll panic");
    ASSERT_THAT(poll, SizeIs(1));
    EXPECT_EQ(poll[0].value("level", ""), "error");
    EXPECT_EQ(poll[0].value("error", ""), "boom in pass");
    EXPECT_FALSE(poll[0].value("stack", "").empty());
    const auto read = logs.With("certificate read panic");
    ASSERT_THAT(read, SizeIs(1));
    EXPECT_EQ(read[0].value("error", ""), "unknown exception");
    EXPECT_TRUE(logs.With("quiet panic").empty());
}

TEST(PollLoop, GoesOnAfterAFailingPassAndStopsAtOnce) {
    provisionTokens();
    LogCapture logs;
    auto svc = MakeService(rig::sharedRig().LibDir());
    auto window = std::make_shared<RecordingWindow>();
    svc->PublishWindow(window);
    std::atomic<int> hookCalls{0};
    // The first pass fails inside the expiry hook, after the list was published.
    svc->SetOnExpiry([&](const std::string&) {
        if (hookCalls.fetch_add(1) == 0) throw std::runtime_error("tooltip failed");
    });

    std::jthread poll([svc](std::stop_token st) { svc->GetAllDeviceList(st, 10ms); });
    ASSERT_TRUE(waitFor([&] { return hookCalls.load() >= 2; }))
        << "the loop went on after the failure";
    ASSERT_TRUE(waitFor([&] { return window->count.load() >= 4; }));
    const auto start = std::chrono::steady_clock::now();
    poll.request_stop();
    poll.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    const auto panics = logs.With("device poll panic");
    ASSERT_THAT(panics, SizeIs(1));
    EXPECT_EQ(panics[0].value("error", ""), "tooltip failed");
    EXPECT_EQ(hookCalls.load(), 2) << "the hook is called again once it has gone through";
    auto list = svc->deviceList()->Devices();
    ASSERT_NE(list, nullptr);
    EXPECT_THAT(*list, SizeIs(2));
}

TEST(PollLoop, RunsBesideRequestsOnTheSameDrivers) {
    provisionTokens();
    auto svc = MakeService(rig::sharedRig().LibDir());
    auto window = std::make_shared<RecordingWindow>();
    // The window reads the published values on the poll's thread, as a frame would. It holds the
    // service by plain pointer: the service owns the window.
    window->probe = [s = svc.get()] {
        if (auto w = s->expiryWarn()) (void)w->Text.size();
    };
    svc->PublishWindow(window);
    svc->SetOnExpiry([](const std::string&) {});

    std::atomic<int> failures{0};
    std::atomic<bool> running{true};
    std::vector<std::string> firstError(4);
    auto fail = [&](int n, std::string what) {
        if (failures.fetch_add(1) < 4 && firstError[static_cast<std::size_t>(n)].empty())
            firstError[static_cast<std::size_t>(n)] = std::move(what);
    };

    std::jthread poll([svc](std::stop_token st) { svc->GetAllDeviceList(st, 1ms); });
    // Signing and PIN changes rely on a listing having initialised the modules, as in the agent,
    // where they come after the first poll.
    ASSERT_TRUE(waitFor([&] { return svc->deviceList()->Devices() != nullptr; }));
    // The driver mutexes are not fair: without a breath between calls the clients could keep the
    // poll waiting for as long as they run.
    auto pause = [] { std::this_thread::sleep_for(1ms); };
    std::vector<std::jthread> clients;
    // A local API listing and signing on 562.
    clients.emplace_back([&] {
        SignatureRequest req;
        req.Type = kTypeTridium;
        req.Pin = "1234";
        req.Data = util::Base64Encode(std::string_view("data to sign"));
        while (running) {
            if (PkServiceTestAccess::tridium(*svc).GetList().Code != 200) fail(0, "GetList");
            auto sig = PkServiceTestAccess::tridium(*svc).Sign(req);
            if (!sig) fail(0, "Sign: " + sig.error().Error());
            pause();
        }
    });
    // The server link's read of every certificate on 1074.
    clients.emplace_back([&] {
        while (running) {
            auto all = PkServiceTestAccess::newcompass(*svc).ReadAll();
            if (!all || all->size() != 1) fail(1, "ReadAll");
            pause();
        }
    });
    // The PIN window's change on the listed 562 token, keeping the PIN.
    clients.emplace_back([&] {
        const std::shared_ptr<const Device> token = svc->deviceList()->Devices()->front();
        while (running) {
            auto r = svc->runPinAction(*token, pin::PinActionChange, "1234", "1234");
            if (!r) fail(2, "runPinAction: " + r.error());
            pause();
        }
    });
    // Readers of the published list, like the main window and type-10 requests.
    clients.emplace_back([&] {
        std::size_t seen = 0;
        while (running) {
            if (auto list = svc->deviceList()->Devices()) {
                for (const auto& d : *list) {
                    seen += d->Name.size() + d->Key().size();
                    for (const auto& c : d->Certs) seen += c->Certificate.CommonName.size();
                }
            }
        }
        EXPECT_GT(seen, 0u);
    });

    // Ten redraws: several whole polls beside the clients.
    EXPECT_TRUE(waitFor([&] { return window->count.load() >= 10; }, 60s));
    running = false;
    clients.clear();
    poll.request_stop();
    poll.join();
    EXPECT_EQ(failures.load(), 0) << firstError[0] << firstError[1] << firstError[2]
                                  << firstError[3];
    auto list = svc->deviceList()->Devices();
    ASSERT_THAT(*list, SizeIs(2));
    for (const auto& d : *list) EXPECT_THAT(d->Certs, SizeIs(1)) << d->Name;
}

}  // namespace
}  // namespace tavro::testing
