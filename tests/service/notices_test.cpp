// New-device and expiry notices, delivered through the real session-bus client to a fake
// notification service on a private bus.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cert/cert_builder.hpp"
#include "cert/expiry.hpp"
#include "config/child_process.hpp"
#include "rigs/dbus/fake_notifications.hpp"
#include "rigs/dbus/private_bus.hpp"
#include "service/notices.hpp"
#include "service/pk_service.hpp"
#include "service/pk_service_access.hpp"
#include "service/poll_fakes.hpp"
#include "service/sys_notify.hpp"
#include "token/cert_res.hpp"

namespace tavro::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// One private bus and notification service for the whole process: sysNotify connects once.
class BusEnvironment : public ::testing::Environment {
  public:
    // A bus that fails to start does not abort the run. The error text is kept in why, and bus and
    // server are left null, so each test can skip or fail with the reason.
    void SetUp() override {
        try {
            bus = std::make_unique<rig::PrivateBus>();
            bus->ExportAddress();
            server = std::make_unique<rig::FakeNotificationServer>(bus->Address());
        } catch (const std::exception& e) {
            why = e.what();
            server.reset();
            bus.reset();
        }
    }
    // The server is released before the bus it is attached to.
    void TearDown() override {
        server.reset();
        bus.reset();
    }
    // The server leaves the bus and another one, made with `options`, takes the name.
    void Serve(rig::FakeNotificationServer::Options options) {
        // The old server is destroyed before the new one is made, so the two never hold the name
        // at the same time.
        server.reset();
        server = std::make_unique<rig::FakeNotificationServer>(bus->Address(), std::move(options));
    }
    std::unique_ptr<rig::PrivateBus> bus;
    std::unique_ptr<rig::FakeNotificationServer> server;
    // Holds the exception text when setup failed, and stays empty otherwise.
    std::string why;
};

// A private bus that cannot start is a fault of the rig, unless the bus daemon is not installed.
bool busInstalled() {
    // Only this fixed path is checked for the daemon.
    return ::access("/usr/bin/dbus-daemon", X_OK) == 0;
}

// The environment is registered during static initialisation. Google Test owns and deletes it, and
// g_env keeps a raw pointer for the tests.
BusEnvironment* const g_env =
    static_cast<BusEnvironment*>(::testing::AddGlobalTestEnvironment(new BusEnvironment));

class NoticesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A test is skipped only when the bus failed and no daemon is installed. If the daemon
        // exists, a failed setup makes the test fail with its reason.
        if (!g_env->server && !busInstalled()) GTEST_SKIP() << "no dbus-daemon";
        ASSERT_TRUE(g_env->server) << "no private D-Bus: " << g_env->why;
        // The server is shared by all tests, so its mode and recorded calls are reset before each
        // one.
        g_env->server->SetMode(rig::NotifyMode::Reply);
        g_env->server->Clear();
        PkServiceTestAccess::notify(*svc) = nullptr;  // through sysNotify and the private bus
    }
    // A default server is restored only if this test replaced it. Later tests then see the default
    // capabilities again.
    void TearDown() override {
        if (served) g_env->Serve({});
    }
    void Serve(rig::FakeNotificationServer::Options options) {
        served = true;
        g_env->Serve(std::move(options));
    }
    // Returns a snapshot of the calls received so far. Later notices do not change a list already
    // taken.
    static std::vector<rig::NotifyCall> Calls() { return g_env->server->Calls(); }
    static std::vector<std::string> Bodies() {
        std::vector<std::string> out;
        for (const auto& c : Calls()) out.push_back(c.body);
        return out;
    }

    // Each test gets a fresh service. t0 is a fixed moment, so the dates and day counts in notice
    // texts are stable.
    std::shared_ptr<PkService> svc = MakeService();
    const TimePoint t0 = At(2026, 3, 10, 9);
    bool served = false;
};

using Devices = std::vector<std::shared_ptr<const Device>>;

// The first poll's devices are taken as already present and give no notice, which is why the
// unnotified rows see no calls at all. A device first seen less than 30 s after that poll is
// silent, while one seen at exactly 30 s or later is announced.
TEST_F(NoticesTest, NewDeviceAfterQuietPeriodIsNotifiedWithExactArguments) {
    struct Row {
        std::chrono::nanoseconds after;
        bool notified;
    };
    for (const Row& row :
         {Row{10s, false}, Row{30s - 1ns, false}, Row{30s, true}, Row{40s, true}}) {
        SCOPED_TRACE(row.after.count());
        g_env->server->Clear();
        // A new service per row, so the quiet period starts again from that row's first poll.
        auto s = MakeService();
        PkServiceTestAccess::notify(*s) = nullptr;
        const auto early = MakeDevice(kTypeTridium, "AAA", "early token");
        s->notifyNewDevices(Devices{early}, t0);
        const TimePoint now = t0 + row.after;
        const auto later = MakeDevice(kTypeNewcompass, "BBB", "later token",
                                      {MakeCert("01", "БАТ", "Болд", now + std::chrono::days(10))});
        s->notifyNewDevices(Devices{early, later}, now);
        if (!row.notified) {
            EXPECT_THAT(Calls(), IsEmpty());
            continue;
        }
        const auto calls = Calls();
        ASSERT_THAT(calls, SizeIs(1));
        EXPECT_EQ(calls[0].appName, "Тоон гарын үсэг");
        EXPECT_EQ(calls[0].replacesId, 0u);
        EXPECT_EQ(calls[0].appIcon, "tavro-sign");
        EXPECT_EQ(calls[0].summary, "Токен холбогдлоо");
        // With now at t0 plus 30 or 40 s, an end ten days later falls on 2026-03-20. The body
        // joins the type name, the holder and the days left.
        EXPECT_EQ(calls[0].body,
                  "Нью компас Кэй [msign] — БАТ Болд — 10 хоногийн дараа дуусна: 2026-03-20");
        EXPECT_THAT(calls[0].actions, IsEmpty());
        EXPECT_EQ(calls[0].hintCount, 0u);
        // The exact Notify arguments: replaces-id 0, no actions, no hints, and expire time-out -1.
        EXPECT_EQ(calls[0].expireTimeout, -1);
    }
}

TEST_F(NoticesTest, DeviceIsForgottenOnlyAfterTwoMissedPolls) {
    const auto a = MakeDevice(kTypeTridium, "AAA", "token a");
    const auto other = MakeDevice(kTypeMonpass, "CCC", "token c");
    TimePoint t = t0;
    // Each poll passes the current time and then moves the clock 5 s forward.
    auto poll = [&](Devices list) {
        svc->notifyNewDevices(list, t);
        t += 5s;
    };
    // Trace: a appears at t0+65 s, after the quiet period, and is announced. It is missed at +70
    // and seen again at +75, so it is still known and gives no notice. It is missed at +80 and
    // +85, then reappears at +90 and is announced again.
    poll({other});
    t += 60s;
    poll({other, a});  // new after the quiet period
    poll({other});     // missed once
    poll({other, a});  // still known
    EXPECT_THAT(Bodies(), ElementsAre("Тридум — token a"));
    poll({other});
    poll({other});  // missed twice: forgotten
    poll({a});
    EXPECT_THAT(Bodies(), ElementsAre("Тридум — token a", "Тридум — token a"));
}

// A device with certificates shows the first certificate's holder in place of the device name. An
// unknown type falls back to the device name alone. A holder made only of blanks is dropped.
TEST(DeviceSummary, JoinsTheNonEmptyParts) {
    const TimePoint now = At(2026, 3, 10, 9);
    const auto far = MakeCert("01", "БАТ", "Болд", now + std::chrono::days(100));
    const auto near = MakeCert("02", "ДОРЖ", "Сүх", now + std::chrono::days(5));
    const auto noEnd = MakeCert("03", "БАТ", "Болд", std::nullopt);
    const auto nameless = MakeCert("04", "  ", " ", now + std::chrono::days(100), "");
    struct Row {
        std::shared_ptr<const Device> device;
        std::string summary;
    };
    const std::vector<Row> rows = {
        {MakeDevice(kTypeTridium, "S", "My token"), "Тридум — My token"},
        {MakeDevice(kTypeTridium, "S", ""), "Тридум"},
        {MakeDevice(999, "S", "Odd type"), "Odd type"},
        {MakeDevice(kTypeTridium, "S", "x", {noEnd}), "Тридум — БАТ Болд"},
        // The holder of the first certificate, the end of the soonest.
        {MakeDevice(kTypeTridium, "S", "x", {far, near}),
         "Тридум — БАТ Болд — 5 хоногийн дараа дуусна: 2026-03-15"},
        {MakeDevice(kTypeIdCard, "S", "x", {nameless}),
         "Иргэний үнэмлэх — 2026-06-18 хүртэл хүчинтэй"},
    };
    // For the ID card, 100 days after 2026-03-10 is 2026-06-18. The near certificate ends 5 days
    // on, on 2026-03-15, and it is the soonest end even though it is listed second.
    for (const Row& row : rows) EXPECT_EQ(deviceSummary(*row.device, now), row.summary);
}

class ExpiryTest : public NoticesTest {
  protected:
    void SetUp() override {
        NoticesTest::SetUp();
        // The hook records every text handed to the expiry callback, in order.
        svc->SetOnExpiry([this](const std::string& text) { hook.push_back(text); });
    }
    std::vector<std::string> hook;
};

// The callback gets "" once at the first check and then only when the text changes. The 90-day
// certificate gives neither a warning nor a notice. From t0 (2026-03-10 09:00) to 2026-03-20 18:00
// is 10 days, and one day later it is 9, which is a new text.
TEST_F(ExpiryTest, HookGetsTheEmptyTextOnceAndEachChange) {
    const auto valid = MakeDevice(kTypeTridium, "A", "a",
                                  {MakeCert("01", "БАТ", "Болд", t0 + std::chrono::days(90))});
    svc->checkExpiry(Devices{valid}, t0);
    svc->checkExpiry(Devices{valid}, t0 + 5s);
    svc->checkExpiry(Devices{}, t0 + 10s);
    EXPECT_THAT(hook, ElementsAre(""));
    EXPECT_EQ(svc->expiryWarn(), nullptr);
    EXPECT_THAT(Calls(), IsEmpty());

    const auto expiring =
        MakeDevice(kTypeTridium, "B", "b", {MakeCert("02", "ДОРЖ", "Сүх", At(2026, 3, 20, 18))});
    svc->checkExpiry(Devices{valid, expiring}, t0);
    svc->checkExpiry(Devices{valid, expiring}, t0 + 1h);   // same text
    svc->checkExpiry(Devices{valid, expiring}, t0 + 24h);  // one day less
    EXPECT_THAT(hook, ElementsAre("", "Гэрчилгээ (ДОРЖ Сүх): 10 хоногийн дараа дуусна: 2026-03-20",
                                  "Гэрчилгээ (ДОРЖ Сүх): 9 хоногийн дараа дуусна: 2026-03-20"));
    auto warn = svc->expiryWarn();
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ(warn->Status, 2);
    EXPECT_EQ(warn->Text, hook.back());

    // Once the expiring device is gone, the callback gets "" again and the warning is cleared.
    svc->checkExpiry(Devices{valid}, t0 + 25h);
    EXPECT_EQ(hook.back(), "");
    EXPECT_EQ(svc->expiryWarn(), nullptr);
}

// A notice goes out once per certificate, state and local day. Within a day, a new one goes out
// only when the state changes. The end moment itself, 18:00 on the 12th, already counts as
// expired. On the 13th the expired notice is repeated because the day changed.
TEST_F(ExpiryTest, OneNoticePerCertificateStateAndLocalDay) {
    const TimePoint end = At(2026, 3, 12, 18);
    const auto d = MakeDevice(kTypeTridium, "A", "a", {MakeCert("5A", "БАТ", "Болд", end)});
    struct Step {
        TimePoint at;
        std::vector<std::string> newBodies;
    };
    const std::vector<Step> steps = {
        {At(2026, 3, 10, 10), {"БАТ Болд: 2 хоногийн дараа дуусна: 2026-03-12"}},
        {At(2026, 3, 10, 23, 59), {}},
        {At(2026, 3, 11, 0, 1), {"БАТ Болд: 1 хоногийн дараа дуусна: 2026-03-12"}},
        {At(2026, 3, 12, 9), {"БАТ Болд: Өнөөдөр дуусна: 2026-03-12"}},
        {At(2026, 3, 12, 17), {}},
        // Expired later that same day: a new state, so a new notice.
        {At(2026, 3, 12, 18), {"БАТ Болд: Хугацаа дууссан: 2026-03-12"}},
        {At(2026, 3, 12, 23), {}},
        {At(2026, 3, 13, 8), {"БАТ Болд: Хугацаа дууссан: 2026-03-12"}},
    };
    // The index of calls already checked, so each step compares only the bodies that step added.
    std::size_t seen = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(cert::dateText(std::chrono::floor<std::chrono::seconds>(step.at)));
        svc->checkExpiry(Devices{d}, step.at);
        const auto calls = Calls();
        std::vector<std::string> fresh;
        for (std::size_t i = seen; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].summary, "Гэрчилгээний хугацаа");
            fresh.push_back(calls[i].body);
        }
        seen = calls.size();
        EXPECT_EQ(fresh, step.newBodies);
    }
    // After the last step the certificate is expired, and the warning status is 3. The earlier
    // warning test sees 2 while a certificate is only near its end.
    EXPECT_EQ(svc->expiryWarn()->Status, 3);
}

// The warning names the certificate with the earliest end across all devices, here the one expired
// 3 days before t0, on 2026-03-07. Notices go out earliest first. The 200-day certificate and the
// one without an end give none.
TEST_F(ExpiryTest, WarningNamesTheEarliestAndAllAreNotifiedEarliestFirst) {
    const auto later = MakeCert("01", "ДОРЖ", "Сүх", t0 + std::chrono::days(20));
    const auto expired = MakeCert("02", "БАТ", "Болд", t0 - std::chrono::days(3));
    const auto valid = MakeCert("03", "ЦЭЦЭГ", "Сараа", t0 + std::chrono::days(200));
    const auto noEnd = MakeCert("04", "ЦЭЦЭГ", "Сараа", std::nullopt);
    svc->checkExpiry(Devices{MakeDevice(kTypeTridium, "A", "a", {later, valid, noEnd}),
                             MakeDevice(kTypeIdCard, "B", "b", {expired})},
                     t0);
    auto warn = svc->expiryWarn();
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ(warn->Status, 3);
    EXPECT_EQ(warn->Text, "Гэрчилгээ (БАТ Болд): Хугацаа дууссан: 2026-03-07");
    EXPECT_THAT(Bodies(), ElementsAre("БАТ Болд: Хугацаа дууссан: 2026-03-07",
                                      "ДОРЖ Сүх: 20 хоногийн дараа дуусна: 2026-03-30"));
}

// Without a serial, certificates in the same state share one key. So b, four days out, gets no
// notice after a, three days out. Only the expired c (2026-03-09) and a (2026-03-13) are notified,
// earliest first.
TEST_F(ExpiryTest, CertificatesWithoutSerialShareOneKeyPerState) {
    const auto a = MakeCert("", "БАТ", "Болд", t0 + std::chrono::days(3));
    const auto b = MakeCert("", "ДОРЖ", "Сүх", t0 + std::chrono::days(4));
    const auto c = MakeCert("", "ЦЭЦЭГ", "Сараа", t0 - std::chrono::days(1));
    svc->checkExpiry(Devices{MakeDevice(kTypeTridium, "A", "a", {a, b, c})}, t0);
    EXPECT_THAT(Bodies(), ElementsAre("ЦЭЦЭГ Сараа: Хугацаа дууссан: 2026-03-09",
                                      "БАТ Болд: 3 хоногийн дараа дуусна: 2026-03-13"));
}

// A certificate as a token's driver reads it, its subject only a common name.
std::shared_ptr<const CertRes> TokenCert(std::string serialHex, std::string commonName,
                                         std::string notAfter) {
    cert::testcert::CertRecipe recipe;
    recipe.subject = {{"2.5.4.3", std::move(commonName)}};
    recipe.serialHex = std::move(serialHex);
    recipe.notAfter = std::move(notAfter);
    auto res =
        tokenCertRes(kTypeTridium, 0, 0, cert::testcert::base64(cert::testcert::makeCert(recipe)));
    if (!res) throw std::runtime_error(res.error().message);
    return std::make_shared<const CertRes>(std::move(*res));
}

TEST_F(NoticesTest, OutsideTextsReadAsTheyStandOnEachServer) {
    const std::string holder = R"(<b>x</b> & <img src="probe.png">)";
    const std::string device = "a&b <u>token</u>";
    const auto cert = TokenCert("5A", holder, "260320180000Z");  // 10 days after t0
    // The holder name is returned exactly as written, so any escaping seen below comes from the
    // notifier alone.
    ASSERT_EQ(cert::holderName(*cert), holder);
    struct Step {
        const char* what;
        std::vector<std::string> capabilities;
        std::string holder;
        std::string device;
    };
    // Each step is a new server on the name; the process's notifier stays.
    const std::vector<Step> steps = {
        {"markup",
         {"body", "body-markup", "persistence"},
         "&lt;b&gt;x&lt;/b&gt; &amp; &lt;img src=\"probe.png\"&gt;",
         "a&amp;b &lt;u&gt;token&lt;/u&gt;"},
        {"plain text", {"body", "actions"}, holder, device},
        {"markup again",
         {"body-markup"},
         "&lt;b&gt;x&lt;/b&gt; &amp; &lt;img src=\"probe.png\"&gt;",
         "a&amp;b &lt;u&gt;token&lt;/u&gt;"},
        {"no capabilities", {}, holder, device},
    };
    // Servers that list body-markup get &, < and > escaped, and the double quote stays as is.
    // Servers without it get both texts as they stand. The decision follows each server's own
    // answer.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Serve({.capabilities = step.capabilities});
        auto s = MakeService();
        PkServiceTestAccess::notify(*s) = nullptr;
        s->checkExpiry(Devices{MakeDevice(kTypeTridium, "A", "a", {cert})}, t0);
        // The empty first poll starts the quiet period. The device at t0+60 s is past it and gives
        // the second notice.
        s->notifyNewDevices(Devices{}, t0);
        s->notifyNewDevices(Devices{MakeDevice(kTypeTridium, "B", device)}, t0 + 60s);
        const auto calls = Calls();
        ASSERT_THAT(calls, SizeIs(2));
        EXPECT_EQ(calls[0].summary, "Гэрчилгээний хугацаа");
        EXPECT_EQ(calls[0].body, step.holder + ": 10 хоногийн дараа дуусна: 2026-03-20");
        EXPECT_EQ(calls[1].summary, "Токен холбогдлоо");
        EXPECT_EQ(calls[1].body, "Тридум — " + step.device);
        // Asked once for the server, not for each notice.
        EXPECT_EQ(g_env->server->CapabilityQueries(), 1u);
    }
}

// An error reply to the capability query counts as an answer and is kept, so bodies go out plain
// and the query is made once. A time-out is not kept: each notice asks again and is escaped in the
// meantime.
TEST_F(NoticesTest, RefusedCapabilitiesMeanPlainTextUnansweredOnesEscapedAndAskedAgain) {
    struct Row {
        rig::NotifyMode mode;
        std::vector<std::string> bodies;
        std::size_t queries;
    };
    const std::vector<Row> rows = {
        // An error reply is an answer, kept for the server.
        {rig::NotifyMode::Refuse, {"<b>1</b> &", "<b>2</b> &"}, 1},
        // A time-out is not: each notice asks, and goes out escaped meanwhile.
        {rig::NotifyMode::Silent, {"&lt;b&gt;1&lt;/b&gt; &amp;", "&lt;b&gt;2&lt;/b&gt; &amp;"}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        Serve({.capabilities = {"body-markup"}, .capabilitiesMode = row.mode});
        LogCapture logs;
        // A notifier with a 200 ms reply time-out. In silent mode the first Notify blocks close to
        // that, hence the 150 ms lower bound.
        DesktopNotifier notifier(200ms);
        const auto start = std::chrono::steady_clock::now();
        notifier.Notify("title", "<b>1</b> &");
        const auto took = std::chrono::steady_clock::now() - start;
        notifier.Notify("title", "<b>2</b> &");
        EXPECT_EQ(Bodies(), row.bodies);
        EXPECT_EQ(g_env->server->CapabilityQueries(), row.queries);
        EXPECT_LT(took, 3s);
        if (row.mode == rig::NotifyMode::Silent) {
            EXPECT_GE(took, 150ms);  // it did wait for the answer
        }
        // A failed or unanswered capability query is not logged as a notification failure, and
        // every log entry stays at debug level.
        EXPECT_THAT(logs.With("desktop notification failed"), IsEmpty());
        for (const auto& entry : logs.Entries()) EXPECT_EQ(entry.value("level", ""), "debug");
    }
}

// The first answer arrives after the 200 ms time-out and is ignored. The second query is answered
// at once and kept, so the third notice makes no query. All three bodies are escaped.
TEST_F(NoticesTest, MarkupServerThatAnswersLateIsAskedAgainAndGetsEscapedBodiesThroughout) {
    Serve({.capabilities = {"body", "body-markup"}, .capabilitiesMode = rig::NotifyMode::Late});
    DesktopNotifier notifier(200ms);
    notifier.Notify("title", "<b>1</b> &");  // its answer comes after the client gave up
    notifier.Notify("title", "<b>2</b> &");  // asked again, answered at once
    EXPECT_EQ(g_env->server->CapabilityQueries(), 2u);
    notifier.Notify("title", "<b>3</b> &");  // that answer is kept
    EXPECT_EQ(g_env->server->CapabilityQueries(), 2u);
    EXPECT_THAT(Bodies(), ElementsAre("&lt;b&gt;1&lt;/b&gt; &amp;", "&lt;b&gt;2&lt;/b&gt; &amp;",
                                      "&lt;b&gt;3&lt;/b&gt; &amp;"));
}

// The client's own failure paths, each on a notifier of its own.
TEST_F(NoticesTest, RefusedCallIsLoggedAndTheCallerGoesOn) {
    // Both refused calls reach the server and each is logged at debug level with the server's
    // error, while Notify returns normally to the caller.
    LogCapture logs;
    g_env->server->SetMode(rig::NotifyMode::Refuse);
    DesktopNotifier notifier;
    notifier.Notify("title", "body");
    notifier.Notify("title", "body");
    EXPECT_THAT(Calls(), SizeIs(2));
    const auto lines = logs.With("desktop notification failed");
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_EQ(lines[0].value("level", ""), "debug");
    EXPECT_THAT(lines[0].value("error", ""), ::testing::HasSubstr("refused by the test"));
}

// An unanswered call blocks only for the reply time-out, then returns and logs a single failure.
TEST_F(NoticesTest, UnansweredCallIsBoundedByTheReplyTimeout) {
    LogCapture logs;
    g_env->server->SetMode(rig::NotifyMode::Silent);
    DesktopNotifier notifier(200ms);
    const auto start = std::chrono::steady_clock::now();
    notifier.Notify("title", "body");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
    EXPECT_THAT(logs.With("desktop notification failed"), SizeIs(1));
}

// When no bus can be reached, both notices are dropped within 2 s and nothing is logged at all.
TEST(DesktopNotifier, WithoutABusNoticesAreDroppedSilently) {
    struct Row {
        std::string what;
        std::optional<std::string> address;
    };
    // Unset, the client falls back to the runtime folder, which is kept off the user's own.
    const test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent/tavro-test-runtime");
    for (const Row& row :
         {Row{"address of no bus", "unix:path=/nonexistent/tavro-test-bus"},
          Row{"no address", std::nullopt}, Row{"malformed address", "no-such-transport:"}}) {
        SCOPED_TRACE(row.what);
        // A nullopt address removes the variable for this row, and the old value comes back when
        // the scope ends.
        const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", row.address);
        LogCapture logs;
        DesktopNotifier notifier;
        const auto start = std::chrono::steady_clock::now();
        notifier.Notify("title", "body");
        notifier.Notify("title", "body");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_THAT(logs.Entries(), IsEmpty());
    }
}

TEST(DesktopNotifier, ReconnectsAfterTheBusWasLost) {
    std::unique_ptr<rig::PrivateBus> bus;
    // Failing to start the bus skips the test only when the daemon is missing, and fails it
    // otherwise.
    try {
        bus = std::make_unique<rig::PrivateBus>();
    } catch (const std::exception& e) {
        if (!busInstalled()) GTEST_SKIP() << e.what();
        FAIL() << e.what();
    }
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus->Address());
    DesktopNotifier notifier;
    {
        // The server is scoped so that it is gone before the bus is stopped.
        rig::FakeNotificationServer server(bus->Address());
        notifier.Notify("one", "1");
        EXPECT_THAT(server.Calls(), SizeIs(1));
    }
    bus->Stop();
    notifier.Notify("lost", "-");  // fails: the bus is gone
    bus->Start();
    rig::FakeNotificationServer server(bus->Address());
    // This call may still use the stale connection and be lost, so only the last call received is
    // checked.
    notifier.Notify("lost", "-");  // may still find the closed connection
    notifier.Notify("two", "2");
    const auto calls = server.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().summary, "two");
}

}  // namespace
}  // namespace tavro::testing
