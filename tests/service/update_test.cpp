// The update check: version rules, download links, and the feed fetched from a local HTTPS stub
// that the service's own TLS check verifies against a test CA.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"
#include "service/pk_service_access.hpp"
#include "service/poll_fakes.hpp"
#include "service/update_check.hpp"

namespace tavro::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These tests cover the update check. newerVersion and parseVersion set the version rules, isHTTPS
// sets the link rule, and ReleaseInfo::DownloadURL picks the link. fetchRelease is run against an
// HttpsStub that serves a chosen status and body to a client that trusts the test PKI.
// PkService::CheckUpdates runs in a loop: each time it publishes the release record, redraws the
// window, and notifies once for each new version. FeedTest gives every test a fresh stub and
// client; CheckUpdatesTest adds a service with a recording window and a captured notify hook.
TEST(UpdateVersion, NewerThanTheRunningVersion) {
    struct Row {
        std::string latest;
        bool newer;
    };
    const std::vector<Row> rows = {
        {"1.0.1", true},   {"v1.1", true},
        {"2", true},       {" 1.0.0.1\t", true},
        {"+1.0.1", true},  {"1.0", false},
        {"1.0.0", false},  {"v1.0.0 ", false},
        {"0.9.9", false},  {"1.0.0.0", false},
        {"1.0.x", false},  {"1..2", false},
        {"v", false},      {"", false},
        {"1.-1", false},   {"vv1.1", false},
        {"V1.1", false},   {"1.0.1.", false},
        {"1.0. 1", false}, {"1.99999999999999999999", false},  // beyond 64 bits
    };
    for (const Row& row : rows)
        EXPECT_EQ(newerVersion("1.0.0", row.latest), row.newer) << '"' << row.latest << '"';
    // The check fails closed: if the running version cannot be read, nothing is announced.
    EXPECT_FALSE(newerVersion("1.0.x", "9.0.0")) << "an unreadable running version is never older";
    // Parts compare as numbers, not as text, so 10 beats 9.
    EXPECT_TRUE(newerVersion("1.9.9", "1.10"));
    // 9223372036854775807 is the largest signed 64-bit value and still parses, unlike the 20-digit
    // row above.
    EXPECT_TRUE(newerVersion("1.0.0", "1.0.9223372036854775807"));
}

TEST(UpdateVersion, RunningVersionIsTheBuilds) {
    // Compared with the project's version, so that a version bump cannot leave a stale literal
    // behind that would announce the running release as newer.
    EXPECT_EQ(Version, TAVRO_TEST_BUILD_VERSION);
    // If Version did not parse, newerVersion would return false for every feed and no update would
    // ever be announced.
    EXPECT_TRUE(parseVersion(Version).has_value());
}

TEST(UpdateVersion, ParsedNumbers) {
    // The blank and the 'v' are dropped, "02" reads as 2 and "-0" reads as 0.
    EXPECT_EQ(parseVersion(" v1.02.-0 "), (std::vector<std::int64_t>{1, 2, 0}));
    EXPECT_EQ(parseVersion("7"), (std::vector<std::int64_t>{7}));
    EXPECT_EQ(parseVersion("1..2"), std::nullopt);
}

TEST(UpdateLinks, HttpsWithAHostOnly) {
    struct Row {
        std::string link;
        bool https;
    };
    // The scheme matches without regard to case and needs "//" followed by a non-empty host
    // without spaces. Characters that a browser escapes in a path are accepted, but a newline is
    // not.
    const std::vector<Row> rows = {
        {"https://example.com/tavro.deb", true},
        {"HTTPS://example.com/x", true},
        {"https://127.0.0.1:8443/x?y=1#z", true},
        {"http://example.com/x", false},
        {"https:", false},
        {"https:///x", false},
        {"https:example.com/x", false},
        {"ftp://example.com/x", false},
        {"//example.com/x", false},
        {"", false},
        {"https://exa mple.com/", false},
        // What a browser takes: the parser sees these escaped.
        {"https://example.org/файл.deb", true},
        {"https://example.org/tavro sign.deb", true},
        {"https://example.org/a|b{c}.deb", true},
        {"https://example.org/a\nb.deb", false},
    };
    for (const Row& row : rows) EXPECT_EQ(isHTTPS(row.link), row.https) << row.link;
}

TEST(UpdateLinks, LinuxDownloadWinsUnlessEmpty) {
    ReleaseInfo r;
    r.URL = "https://example.com/all";
    EXPECT_EQ(r.DownloadURL(), "https://example.com/all");
    // An empty linux entry counts as absent, so URL is used; the windows entry is never chosen.
    r.Downloads = {{"windows", "https://example.com/win"}, {"linux", ""}};
    EXPECT_EQ(r.DownloadURL(), "https://example.com/all");
    r.Downloads["linux"] = "https://example.com/linux";
    EXPECT_EQ(r.DownloadURL(), "https://example.com/linux");
}

class FeedTest : public ::testing::Test {
  protected:
    FeedTest()
        : stub(rig::HttpsStubOptions{rig::TestPki::Get().Identity(rig::TestPki::Get().leaf),
                                     "127.0.0.1"}),
          client(net::HttpsClient::Options{rig::TestPki::Get().Trust(), net::kCallerTokenTimeout,
                                           16}) {}

    void Serve(unsigned status, std::string body) {
        rig::StubReply reply;
        reply.status = status;
        reply.body = std::move(body);
        // Every request after this gets the reply, until the next Serve.
        stub.SetReply(std::move(reply));
    }

    rig::HttpsStub stub;
    net::HttpsClient client;
};

TEST_F(FeedTest, ReleaseRecordIsDecoded) {
    // Keys match without regard to case ("Version"), unknown keys such as "extra" are ignored, and
    // text after the object is not read. The http "url" does no harm because the linux download,
    // which is https, is the link that gets checked.
    Serve(200, R"({"Version":"1.2.0","notes":"fixes","url":"http://old.example/x",
                 "downloads":{"linux":"https://example.com/tavro.deb","darwin":"x"},"extra":[1,2]} trailing)");
    auto r = fetchRelease(client, stub.Url("/release.json"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Version, "1.2.0");
    EXPECT_EQ(r->Notes, "fixes");
    EXPECT_EQ(r->DownloadURL(), "https://example.com/tavro.deb");
    const auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/release.json");
    // The feed is fetched with a plain GET that has no body.
    EXPECT_TRUE(requests[0].body.empty());
}

// A release object of exactly `size` bytes, followed by blanks up to `total` bytes.
std::string releaseOfSize(std::size_t size, std::size_t total) {
    // head and tail are counted inside size, so the object is exactly size bytes; size must be at
    // least their combined length.
    const std::string head = R"({"version":"2.0.0","url":"https://example.com/x","notes":")";
    const std::string tail = R"("})";
    std::string body = head + std::string(size - head.size() - tail.size(), 'n') + tail;
    // The blanks pad every body to total bytes, whatever the size of the object.
    body.resize(total, ' ');
    return body;
}

TEST_F(FeedTest, FailuresCarryTheirTexts) {
    // The 70000-byte object runs past the 65536-byte read limit, so the decoder runs out of input.
    const std::string big = releaseOfSize(70000, 70000);
    struct Row {
        unsigned status;
        std::string body;
        std::string error;
    };
    // A status other than 200 fails before the body is read, even a valid one with 500. After that
    // comes the version check, then the https check on the chosen link, which is quoted with
    // escapes such as \t. An empty body gives "EOF", while a cut-off object gives "unexpected
    // EOF".
    const std::vector<Row> rows = {
        {304, "", "update check: HTTP 304"},
        {500, R"({"version":"2.0.0","url":"https://example.com/x"})", "update check: HTTP 500"},
        {200, R"({"version":"","url":"https://example.com/x"})",
         "update check: no version in response"},
        {200, R"({"notes":"no version"})", "update check: no version in response"},
        {200, R"({"version":"2.0.0","url":"http://example.com/x"})",
         R"(update check: download link must be https: "http://example.com/x")"},
        {200, R"({"version":"2.0.0","url":"https:"})",
         R"(update check: download link must be https: "https:")"},
        {200,
         R"({"version":"2.0.0","url":"https://example.com/x","downloads":{"linux":"http://a\tb"}})",
         R"(update check: download link must be https: "http://a\tb")"},
        {200, R"({"version":"2.0.0"})", R"(update check: download link must be https: "")"},
        {200, big, "unexpected EOF"},
        {200, "", "EOF"},
        {200, R"({"version":2})",
         "json: cannot unmarshal number into Go struct field ReleaseInfo.version of type string"},
    };
    ASSERT_EQ(big.size(), 70000u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        Serve(row.status, row.body);
        auto r = fetchRelease(client, stub.Url());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
    }
}

// Only the first 65,536 bytes of a 70,000-byte body are read: the object must close within them.
TEST_F(FeedTest, ObjectMustCloseWithinTheFirst65536Bytes) {
    struct Row {
        std::size_t objectSize;
        bool decoded;
    };
    // 65536 bytes fit exactly, while one byte more leaves the object unclosed.
    for (const Row& row : {Row{64, true}, Row{65536, true}, Row{65537, false}}) {
        SCOPED_TRACE(row.objectSize);
        Serve(200, releaseOfSize(row.objectSize, 70000));
        auto r = fetchRelease(client, stub.Url());
        if (row.decoded) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->Version, "2.0.0");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "unexpected EOF");
        }
    }
}

TEST_F(FeedTest, ExchangeIsBoundedAndTheServerIsChecked) {
    rig::StubReply slow;
    slow.delay = 2s;
    slow.body = R"({"version":"2.0.0","url":"https://example.com/x"})";
    stub.SetReply(slow);
    const auto start = std::chrono::steady_clock::now();
    // The 200 ms limit for this call must end the exchange long before the stub's 2 s delay is
    // over.
    auto r = fetchRelease(client, stub.Url(), 200ms);
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

    // A server whose certificate does not name the host asked for.
    rig::HttpsStub wrong(rig::HttpsStubOptions{
        rig::TestPki::Get().Identity(rig::TestPki::Get().wrong_host_leaf), "127.0.0.1"});
    rig::StubReply ok;
    ok.body = slow.body;
    wrong.SetReply(ok);
    auto w = fetchRelease(client, wrong.Url());
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error(), HasSubstr("x509"));
}

// Peak resident memory of this process, in bytes.
std::uint64_t peakRss() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // ru_maxrss is counted in kilobytes on Linux, hence the factor 1024; the peak never goes down,
    // so a difference between two readings measures growth.
    return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
}

// A feed far beyond its cap, compressed or not, or one that sends the check to plain http, fails
// well within the bound and leaves memory where it was.
TEST_F(FeedTest, HugeCompressedAndDowngradedFeedsFail) {
    // This plain-http stub must never get a connection, which the last check confirms.
    rig::HttpsStub plain(rig::HttpsStubOptions{{}, "127.0.0.1", false, /*plain=*/true});
    plain.SetReply(rig::StubReply{200, R"({"version":"9.0.0","url":"https://example.com/x"})"});
    rig::StubReply huge{200, R"({"version":"2.0.0","url":"https://example.com/x","notes":")"};
    huge.chunk = std::string(64 * 1024, 'n');
    // 1600 chunks of 64 KiB add up to 100 MiB inside a notes string that never closes, so only the
    // read limit ends it.
    huge.repeats = 1600;  // 100 MiB
    struct Row {
        const char* name;
        rig::StubReply reply;
        std::string error;
    };
    const Row rows[] = {
        {"100 MiB feed", huge, "unexpected EOF"},
        {"gzip bomb of 4 GiB",
         {200, rig::GzipOfZeros(4096), {{"Content-Encoding", "gzip"}}},
         "invalid character '\\x00' looking for beginning of value"},
        {"redirect to http",
         {302, "", {{"Location", plain.Url("/release.json")}}},
         "Get \"" + plain.Url("/release.json") + "\": refusing a redirect from https to http"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stub.SetReply(row.reply);
        const std::uint64_t peak = peakRss();
        const auto start = std::chrono::steady_clock::now();
        auto r = fetchRelease(client, stub.Url("/release.json"));
        // Even with no timeout given, each call must end within kUpdateCheckTimeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, net::kUpdateCheckTimeout);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
        // Resident memory may grow by less than 48 MiB (48 << 20), far below the 100 MiB feed.
        EXPECT_LT(peakRss() - peak, 48u << 20);
    }
    EXPECT_EQ(plain.Accepts(), 0);
}

// The loop: publication, redraws and notices per check.
class CheckUpdatesTest : public FeedTest {
  protected:
    CheckUpdatesTest() {
        PkService::Options options;
        options.trust = rig::TestPki::Get().Trust();
        // The trust comes from the test PKI, so the service's own client accepts the stub.
        svc = MakeService("/nonexistent", nullptr, std::move(options));
        svc->PublishWindow(window);
        // The hook records "title|body" under mu, because the loop calls it from its own thread.
        PkServiceTestAccess::notify(*svc) = [this](const std::string& title,
                                                   const std::string& body) {
            std::lock_guard lock(mu);
            notices.push_back(title + "|" + body);
        };
    }

    // Runs the loop until the stub has answered `checks` requests, then stops it.
    void RunChecks(std::size_t checks) {
        // The stub keeps its request log across calls, so the target is counted from the current
        // size.
        const std::size_t before = stub.Requests().size();
        std::jthread loop(
            [this](std::stop_token st) { svc->CheckUpdates(st, stub.Url("/feed"), 20ms); });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (stub.Requests().size() < before + checks &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        // The loop may have made more than checks requests before it stops, so callers read the
        // real count afterwards.
        loop.request_stop();
        loop.join();
        ASSERT_GE(stub.Requests().size(), before + checks);
    }
    std::vector<std::string> Notices() {
        std::lock_guard lock(mu);
        return notices;
    }

    std::shared_ptr<PkService> svc;
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    std::mutex mu;
    std::vector<std::string> notices;
};

TEST_F(CheckUpdatesTest, SameNewVersionIsPublishedEachTimeAndNotifiedOnce) {
    Serve(200, R"({"version":"99.1","notes":"n","url":"https://example.com/x"})");
    RunChecks(3);
    // Because the loop may have run more than three times, the redraws are compared with the count
    // of requests the stub actually got.
    const int checks = static_cast<int>(stub.Requests().size());
    auto update = svc->update();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->Version, "99.1");
    // Every check publishes and redraws, even with an unchanged version, but the notice for 99.1
    // is sent only once.
    EXPECT_EQ(window->count.load(), checks) << "one redraw per publication";
    EXPECT_THAT(Notices(), ElementsAre("Шинэ хувилбар|Тоон гарын үсэг 99.1 гарсан байна."));

    // A failed check is logged, leaves the record alone and requests nothing.
    {
        LogCapture logs;
        Serve(500, "");
        // Failed checks keep the earlier record and cause no redraw, so the count stays at checks.
        RunChecks(2);
        const auto failed = logs.With("update check failed");
        ASSERT_FALSE(failed.empty());
        // The failure is logged at debug level, with the feed URL and the error text as fields.
        EXPECT_EQ(failed[0].value("level", ""), "debug");
        EXPECT_EQ(failed[0].value("url", ""), stub.Url("/feed"));
        EXPECT_EQ(failed[0].value("error", ""), "update check: HTTP 500");
    }
    ASSERT_NE(svc->update(), nullptr);
    EXPECT_EQ(window->count.load(), checks);

    // Another new version is notified too.
    Serve(200, R"({"version":"99.2","url":"https://example.com/x"})");
    RunChecks(1);
    EXPECT_THAT(Notices(), ElementsAre("Шинэ хувилбар|Тоон гарын үсэг 99.1 гарсан байна.",
                                       "Шинэ хувилбар|Тоон гарын үсэг 99.2 гарсан байна."));

    // Not newer: the record is withdrawn without a redraw.
    const int redraws = window->count.load();
    // "0.0.1" is not newer, so the record is withdrawn, with neither a redraw nor a notice.
    Serve(200, R"({"version":"0.0.1","url":"https://example.com/x"})");
    RunChecks(1);
    EXPECT_EQ(svc->update(), nullptr);
    EXPECT_EQ(window->count.load(), redraws);
    EXPECT_THAT(Notices(), ::testing::SizeIs(2));
}

TEST_F(CheckUpdatesTest, StopEndsTheWaitAtOnce) {
    Serve(500, "");
    std::jthread loop(
        [this](std::stop_token st) { svc->CheckUpdates(st, stub.Url(), std::chrono::hours(12)); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (stub.Requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
    loop.request_stop();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The stop must end the wait within 1 s, and no second request may be made.
    EXPECT_EQ(stub.Requests().size(), 1u);
}

}  // namespace
}  // namespace tavro::testing
