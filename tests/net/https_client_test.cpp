/*
 * Tests HttpsClient against local TLS stubs built from one shared test PKI. The fixture gives each
 * test a fresh stub serving the leaf identity and a client given that PKI's trust. Each test sends
 * requests through Get or Do, then checks the result and what the stub recorded: requests,
 * accepts, handshakes and resumptions. The checks cover headers, URL escaping, connection reuse,
 * body limits, time-outs, error kinds and texts, proxy variables and redirects. HangUpServer gives
 * a peer that closes at once, and PeakRss measures memory growth while a body is read.
 */
#include "net/https_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "net/env_guard.hpp"
#include "rigs/tls/connect_proxy.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"
#include "util/version.hpp"

namespace tavro::net {
namespace {

using rig::HttpsStub;
using rig::StubReply;
using rig::TestPki;
using namespace std::chrono_literals;

class HttpsClientTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so pki_ has to come first: server_ and client_ both
    // read it in their initializers.
    const TestPki& pki_ = TestPki::Get();
    // A fresh stub per test, so every count it reports (Requests, Accepts, Handshakes) starts from
    // zero in each test.
    HttpsStub server_{{pki_.Identity(pki_.leaf)}};
    HttpsClient client_{{pki_.Trust()}};
};

TEST_F(HttpsClientTest, SendsTheHeadersAndReturnsTheBodyWhateverTheStatus) {
    // A 401 still gives a successful result carrying the status and body; only URL and transport
    // failures, and time-outs, come back as errors.
    server_.SetReply({401, R"({"code":401,"message":"no"})"});
    auto res = client_.Get(server_.Url("/account?x=1"), {{"Content-Type", "application/json"},
                                                         {"Authorization", "Bearer tok-123"}});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, R"({"code":401,"message":"no"})");
    EXPECT_FALSE(res->truncated);
    EXPECT_EQ(res->Header("content-type"), "application/json");
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/account?x=1");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
    // The client sends only the headers it was given, plus User-Agent; it adds no Accept of its
    // own.
    EXPECT_FALSE(reqs[0].HasHeader("Accept"));
    // The User-Agent value is built from util::Version, so it follows the program's version
    // string.
    EXPECT_EQ(reqs[0].Header("User-Agent"), "tavro-sign/" + std::string(util::Version));
    EXPECT_TRUE(reqs[0].body.empty());
}

TEST_F(HttpsClientTest, SendsTheLinkEscapedAsABrowserDoes) {
    const struct {
        std::string path;
        std::string target;
    } cases[] = {
        {"/files/файл.deb", "/files/%D1%84%D0%B0%D0%B9%D0%BB.deb"},
        {"/a b/c|d?q=x y&k={1}", "/a%20b/c%7Cd?q=x%20y&k=%7B1%7D"},
        {"/already%20escaped", "/already%20escaped"},
    };
    // Each case checks one escaping rule. Non-ASCII path bytes, spaces, '|' and braces are
    // percent-escaped in both path and query, while '?', '&' and '=' stay as they are. An escape
    // already present is sent unchanged rather than escaped a second time into %2520.
    for (const auto& c : cases) {
        auto res = client_.Get(server_.Url(c.path));
        ASSERT_TRUE(res) << c.path << ": " << res.error().message;
    }
    const auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), std::size(cases));
    for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].target, cases[i].target);
}

// One connection carries requests of every method in turn: none inherits the method, body or
// headers of the one before it.
TEST_F(HttpsClientTest, EachRequestOnAKeptConnectionIsItsOwn) {
    // Each reply echoes the method and body the stub received, so a request that inherited the
    // previous one's body or method shows up in the reply text. HEAD gets an empty reply because a
    // HEAD reply carries no body.
    server_.SetHandler([](const rig::RecordedRequest& req) {
        return StubReply{200, req.method == "HEAD" ? "" : req.method + " " + req.body};
    });
    const struct {
        std::string method;
        std::string body;
        std::vector<HttpHeader> headers;
        std::string reply;
    } cases[] = {
        {"POST",
         "a=1",
         {{"Content-Type", "text/plain"}, {"Authorization", "Bearer x"}},
         "POST a=1"},
        {"GET", "", {}, "GET "},
        {"HEAD", "", {}, ""},
        {"GET", "", {{"Accept", "text/plain"}}, "GET "},
        {"PUT", "", {}, "PUT "},
        {"DELETE", "", {}, "DELETE "},
        {"PATCH", "b", {}, "PATCH b"},
        {"GET", "", {}, "GET "},
    };
    // Every case goes through the same client_, one after another, so all of them travel over the
    // single connection counted at the end.
    for (const auto& c : cases) {
        HttpRequest req;
        req.method = c.method;
        req.url = server_.Url("/m");
        req.body = c.body;
        req.headers = c.headers;
        auto res = client_.Do(req);
        ASSERT_TRUE(res) << c.method << ": " << res.error().message;
        EXPECT_EQ(res->body, c.reply) << c.method;
    }
    const auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), std::size(cases));
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(reqs[i].method, c.method) << i;
        EXPECT_EQ(reqs[i].body, c.body) << i;
        // Only the first request was given Authorization. Finding it on any later request would
        // mean headers leak along a kept connection.
        EXPECT_EQ(reqs[i].Header("Authorization"), i == 0 ? "Bearer x" : "") << i;
        if (i == 0) {
            EXPECT_EQ(reqs[i].Header("Content-Type"), "text/plain");
        } else if (c.method == "GET" || c.method == "HEAD" || c.method == "DELETE") {
            EXPECT_FALSE(reqs[i].HasHeader("Content-Type")) << i;
        }
        EXPECT_EQ(reqs[i].Header("Accept"), i == 3 ? "text/plain" : "") << i;
    }
    // A single accept proves that every request, HEAD included, left the connection in a state fit
    // for the next one.
    EXPECT_EQ(server_.Accepts(), 1);
}

TEST_F(HttpsClientTest, ReusesOneConnectionForSequentialRequests) {
    for (int i = 0; i < 5; ++i) {
        auto res = client_.Get(server_.Url("/account"));
        ASSERT_TRUE(res) << res.error().message;
    }
    EXPECT_EQ(server_.Requests().size(), 5u);
    // Five requests but one accept and one handshake: each request after the first reuses the kept
    // TLS connection.
    EXPECT_EQ(server_.Accepts(), 1);
    EXPECT_EQ(server_.Handshakes(), 1);
}

TEST_F(HttpsClientTest, EveryNewConnectionRunsAFullHandshake) {
    // The server would resume any session offered; a resumed handshake would skip the check.
    HttpsStub resuming({pki_.Identity(pki_.leaf), "127.0.0.1", /*offer_resumption=*/true});
    // close=true makes the stub drop the connection after each reply, so every request has to dial
    // and handshake anew.
    resuming.SetReply({200, "{}", {}, 0ms, /*close=*/true});
    for (int i = 0; i < 3; ++i) {
        auto res = client_.Get(resuming.Url());
        ASSERT_TRUE(res) << res.error().message;
    }
    EXPECT_EQ(resuming.Accepts(), 3);
    EXPECT_EQ(resuming.Handshakes(), 3);
    // Resumed() at zero shows the client never offered a session for resumption, even though the
    // stub would have taken one.
    EXPECT_EQ(resuming.Resumed(), 0);
}

TEST_F(HttpsClientTest, BodyIsCutAtTheLimit) {
    struct Case {
        std::size_t size;
        std::size_t limit;
        bool truncated;
    };
    // Worked cases: 70000 bytes at limit 65536 give 65536 bytes, truncated; exactly 65536 is not
    // truncated; 10 bytes pass whole; limit 0 with 5 bytes gives an empty body, truncated.
    // truncated is set only when bytes beyond the limit existed.
    for (const Case& c : {Case{70000, 65536, true}, Case{65536, 65536, false},
                          Case{10, 65536, false}, Case{5, 0, true}}) {
        server_.SetReply({200, std::string(c.size, 'x')});
        // The arguments after the URL are headers, a time-out of 0ms and the body limit.
        auto res = client_.Get(server_.Url(), {}, 0ms, c.limit);
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body.size(), std::min(c.size, c.limit)) << c.size;
        EXPECT_EQ(res->truncated, c.truncated) << c.size;
    }
    // The client goes on working after a cut body.
    server_.SetReply({200, "ok"});
    EXPECT_EQ(client_.Get(server_.Url())->body, "ok");
}

// Peak resident memory of this process, in bytes.
std::uint64_t PeakRss() {
    // ru_maxrss is in kilobytes on Linux, hence the factor of 1024. It is a high-water mark and
    // never falls.
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
}

// The limit counts decoded bytes, whatever the size on the wire or the coding, and a reply far
// beyond it is neither held in memory nor read to its end.
TEST_F(HttpsClientTest, BodyLimitHoldsForStreamedAndCompressedReplies) {
    struct Case {
        const char* name;
        StubReply reply;
        std::size_t limit;
        std::string want;  // the body got
        bool truncated;
    };
    const std::string bomb = rig::GzipOfZeros(4096);  // 4 GiB of zeros in about 4 MiB
    const std::vector<std::pair<std::string, std::string>> gzip{{"Content-Encoding", "gzip"}};
    // The body is "{" followed by 1600 chunks of 64 KiB. With a 32 KiB limit the expected body is
    // "{" plus 32767 'x' bytes: the first byte counts toward the limit too.
    StubReply streamed{200, "{"};
    streamed.chunk = std::string(64 * 1024, 'x');
    streamed.repeats = 1600;  // 100 MiB
    // The bomb is split into its first MiB and the rest sent as one later chunk. The decoder
    // therefore gets the compressed stream in pieces, and the limit must hold across them.
    StubReply streamed_bomb{200, bomb.substr(0, 1 << 20), gzip};
    streamed_bomb.chunk = bomb.substr(1 << 20);
    streamed_bomb.repeats = 1;
    const Case cases[] = {
        {"100 MiB in chunks", streamed, 32 * 1024, "{" + std::string(32 * 1024 - 1, 'x'), true},
        {"gzip bomb", {200, bomb, gzip}, 65536, std::string(65536, '\0'), true},
        {"gzip bomb in chunks", streamed_bomb, 65536, std::string(65536, '\0'), true},
        {"small gzip reply",
         {200, rig::Gzip(R"({"code":200})"), gzip},
         65536,
         R"({"code":200})",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.SetReply(c.reply);
        // Because PeakRss only rises, the difference measures how far this request pushed the peak
        // above anything reached before it.
        const std::uint64_t peak_before = PeakRss();
        // The limit counts decoded bytes: for the bombs, the body is the first 65536 zero bytes of
        // the output.
        auto res = client_.Get(server_.Url(), {}, 0ms, c.limit);
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, c.want);
        EXPECT_EQ(res->truncated, c.truncated);
        // Room for the allocator and the TLS buffers; the replies themselves would take 100 MiB to
        // 4 GiB.
        EXPECT_LT(PeakRss() - peak_before, 48u << 20);
    }
    // The client goes on working.
    server_.SetReply({200, "ok"});
    EXPECT_EQ(client_.Get(server_.Url())->body, "ok");
}

// Without a limit, the time-out still ends a body that decodes faster than it could ever be
// read: the deadline is checked while the body comes in, not only between network reads.
// A caller that cannot use a cut body is told the reply was too large, and why.
TEST_F(HttpsClientTest, ABodyBeyondTheLimitCanBeRefused) {
    const std::vector<std::pair<std::string, std::string>> gzip{{"Content-Encoding", "gzip"}};
    struct Case {
        const char* name;
        StubReply reply;
        bool refused;
    };
    // Worked cases at limit 32768: 32769 bytes are refused, one byte over; 32768 bytes are
    // returned whole. A 64 MiB zero bomb is refused even though its compressed size is small.
    const Case cases[] = {
        {"one byte over", {200, std::string(32769, 'x')}, true},
        {"gzip bomb", {200, rig::GzipOfZeros(64), gzip}, true},
        {"at the limit", {200, std::string(32768, 'x')}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.SetReply(c.reply);
        HttpRequest req;
        req.url = server_.Url("/account");
        req.max_body = 32768;
        // With refuse_larger_body set, exceeding max_body turns the result into a Transport error
        // instead of a truncated body.
        req.refuse_larger_body = true;
        auto res = client_.Do(req);
        if (c.refused) {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().kind, HttpError::Kind::Transport);
            // The message starts with the method capitalized, as "Get", then the quoted URL, then
            // the reason with the limit in bytes.
            EXPECT_EQ(res.error().message, "Get \"" + server_.Url("/account") +
                                               "\": reply body too large: more than 32768 bytes");
        } else {
            ASSERT_TRUE(res) << res.error().message;
            EXPECT_EQ(res->body.size(), 32768u);
        }
    }
    server_.SetReply({200, "ok"});
    // A fresh request after the refusals must still succeed.
    EXPECT_EQ(client_.Get(server_.Url())->body, "ok");
}

// A server that takes the connection, and its TLS handshake when it speaks TLS, then closes it
// without reading: the client's next writes meet a closed socket (EPIPE or a reset).
class HangUpServer {
  public:
    // Binding with port 0 lets the kernel pick a free loopback port, and getsockname then reads
    // back which one it picked. A failure at any step throws.
    explicit HangUpServer(const rig::ServerIdentity* tls) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(addr.sin_port);
        // With an identity, a TLS context is set up holding the certificate, key and chain;
        // without one ctx_ stays null and connections are plain TCP.
        if (tls) {
            ctx_.reset(SSL_CTX_new(TLS_server_method()));
            SSL_CTX_use_certificate(ctx_.get(), tls->cert.get());
            SSL_CTX_use_PrivateKey(ctx_.get(), tls->key.get());
            for (const auto& c : tls->chain) SSL_CTX_add1_chain_cert(ctx_.get(), c.get());
        }
        // The accept loop runs until accept4 fails, which happens once the destructor shuts the
        // listening socket down.
        thread_ = std::thread([this] {
            for (;;) {
                const int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) return;
                // The handshake's result is ignored: the peer is meant to go away whether or not
                // the handshake succeeded. The SSL object is freed before the descriptor is
                // closed.
                if (ctx_) {
                    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
                    SSL_set_fd(ssl.get(), conn);
                    (void)SSL_accept(ssl.get());
                }
                ::close(conn);
            }
        });
    }
    // shutdown wakes the thread blocked in accept4, and join waits for it to leave. The descriptor
    // is closed only after that, so the thread never accepts on a number that may already be
    // reused.
    ~HangUpServer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    // The same port serves either scheme: the scheme only decides whether the client's plain or
    // TLS path is used.
    std::string Url(bool tls) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
               "/upload";
    }

  private:
    int listen_ = -1;
    int port_ = 0;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
    std::thread thread_;
};

// Writes to a peer that has gone fail as the failed writes they are, over plain TCP and through
// OpenSSL alike, and raise no SIGPIPE: this test process leaves SIGPIPE at its default, which
// would end it.
TEST_F(HttpsClientTest, AWriteToAClosedPeerIsAFailedRequest) {
    // Both transports run because each has its own write path, plain send and OpenSSL writes, and
    // each must turn a write to a closed peer into an error.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const rig::ServerIdentity identity = pki_.Identity(pki_.leaf);
        HangUpServer server(tls ? &identity : nullptr);
        HttpRequest req;
        req.method = "POST";
        req.url = server.Url(tls);
        // The 16 MiB body fills the socket buffers, so the writes are still going on when the
        // peer's close arrives. The 10s time-out bounds the test if they hang.
        req.body = std::string(16 << 20, 'x');  // far more than the socket buffers hold
        req.timeout = 10s;
        auto res = client_.Do(req);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind, HttpError::Kind::Transport);
        // Only the prefix is compared, since the rest depends on whether the write met EPIPE or a
        // reset.
        EXPECT_NE(res.error().message.find("Post \"" + req.url + "\": "), std::string::npos)
            << res.error().message;
        std::printf("[ text     ] %s\n", res.error().message.c_str());
    }
}

TEST_F(HttpsClientTest, TimeOutHoldsWhileACompressedBodyDecodes) {
    // The connection is made first, so that the time-out goes to the body on a loaded machine too.
    ASSERT_TRUE(client_.Get(server_.Url()));
    server_.SetReply({200, rig::GzipOfZeros(4096), {{"Content-Encoding", "gzip"}}});
    // A machine busy with other tests may starve the stub until the time-out ends before the
    // headers: such a try says nothing about the body, so it is repeated.
    std::chrono::steady_clock::duration took{};
    std::expected<HttpResponse, HttpError> res;
    int attempts = 0;
    // An attempt is repeated, at most five times, only when it timed out while awaiting headers. A
    // success or any other error ends the loop.
    while (attempts < 5) {
        ++attempts;
        const auto start = std::chrono::steady_clock::now();
        res = client_.Get(server_.Url("/bomb"), {}, 500ms);
        took = std::chrono::steady_clock::now() - start;
        if (res || res.error().message.find("awaiting headers") == std::string::npos) break;
    }
    ASSERT_FALSE(res) << res->body.size();
    // The first try ran on the kept connection; a timed-out one closes its own.
    EXPECT_EQ(server_.Accepts(), attempts);
    EXPECT_EQ(res.error().kind, HttpError::Kind::Timeout);
    // Unlike TimesOut below, the message names the body: the deadline struck after the headers had
    // arrived.
    EXPECT_EQ(res.error().message, "Get \"" + server_.Url("/bomb") +
                                       "\": context deadline exceeded (Client.Timeout or context "
                                       "cancellation while reading body)");
    std::printf("[ figure   ] 4 GiB gzip body, 500 ms time-out: answered after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Without the check the answer came after some 19 s (the whole body decoded, 2.4 GB resident).
    EXPECT_LT(took, 2500ms);
}

TEST_F(HttpsClientTest, TimesOut) {
    // The stub delays this reply by 3s, well past the 200ms time-out.
    server_.SetReply({200, "late", {}, 3s});
    const auto start = std::chrono::steady_clock::now();
    auto res = client_.Get(server_.Url("/slow"), {}, 200ms);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpError::Kind::Timeout);
    EXPECT_EQ(res.error().message,
              "Get \"" + server_.Url("/slow") +
                  "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    // Finishing in under 2s shows the client gave up at its deadline rather than waiting for the
    // late reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(HttpsClientTest, ClientDefaultTimeoutApplies) {
    server_.SetReply({200, "late", {}, 3s});
    // The second option is the client's default time-out, and it applies to a Get given no
    // time-out of its own.
    HttpsClient quick({pki_.Trust(), 200ms});
    auto res = quick.Get(server_.Url());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpError::Kind::Timeout);
}

TEST_F(HttpsClientTest, UnusableUrlsAndUnreachableServers) {
    struct Case {
        std::string url;
        HttpError::Kind kind;
        std::string message;
    };
    // Malformed URLs are Kind::Url errors found before any dialing, while a refused connection to
    // port 1 is Transport. Every message has the form Get "url": reason.
    const Case cases[] = {
        {"/account", HttpError::Kind::Url, R"(Get "/account": unsupported protocol scheme "")"},
        {"", HttpError::Kind::Url, R"(Get "": unsupported protocol scheme "")"},
        {"ftp://127.0.0.1/x", HttpError::Kind::Url,
         R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
        {"https:///x", HttpError::Kind::Url, R"(Get "https:///x": http: no Host in request URL)"},
        {"https://127.0.0.1:1/account", HttpError::Kind::Transport,
         R"(Get "https://127.0.0.1:1/account": dial tcp 127.0.0.1:1: connect: connection refused)"},
    };
    for (const auto& c : cases) {
        auto res = client_.Get(c.url);
        ASSERT_FALSE(res) << c.url;
        EXPECT_EQ(res.error().kind, c.kind) << c.url;
        EXPECT_EQ(res.error().message, c.message);
    }
}

TEST_F(HttpsClientTest, GoesDirectWhateverTheProxyVariablesSay) {
    rig::ConnectProxy proxy;
    test::EnvGuard env;
    for (const char* n :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        // Every proxy variable points at a working CONNECT proxy, so any use of a proxy would show
        // up as a tunnel.
        env.Set(n, proxy.Url());
    }
    env.Unset("NO_PROXY");
    env.Unset("no_proxy");
    // Both the numeric address and the name localhost are tried, each with the proxy variables
    // set.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto res = client_.Get(server_.Url("/account", host));
        ASSERT_TRUE(res) << res.error().message;
    }
    EXPECT_TRUE(proxy.Tunnels().empty());
    EXPECT_EQ(server_.Requests().size(), 2u);
    // A proxy that is not there at all changes nothing either (a fresh client reads the
    // environment anew, if it read it at all).
    for (const char* n :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        // Port 1 refuses connections, so a client that used these settings would fail its Get.
        env.Set(n, "http://127.0.0.1:1");
    }
    // The client is made after the variables change, so a client that reads them when it is built
    // would see these values.
    HttpsClient fresh({pki_.Trust()});
    auto res = fresh.Get(server_.Url("/account"));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(server_.Requests().size(), 3u);
}

TEST_F(HttpsClientTest, FollowsRedirectsAndKeepsCredentialsOnTheSameHost) {
    HttpsStub other({pki_.Identity(pki_.leaf)});
    other.SetReply({200, "moved here"});
    server_.SetHandler([&](const rig::RecordedRequest& req) -> StubReply {
        if (req.target == "/same") return {302, "", {{"Location", "/final"}}};
        if (req.target == "/away")
            return {307, "", {{"Location", other.Url("/there", "127.0.0.1")}}};
        return {200, "final"};
    });
    HttpsClient client({pki_.Trust()});
    const std::vector<HttpHeader> auth{{"Authorization", "Bearer t"}};

    auto same = client.Get(server_.Url("/same", "localhost"), auth);
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(same->body, "final");
    // res->url holds the final URL: the relative Location /final, resolved against the original
    // localhost URL.
    EXPECT_EQ(same->url, server_.Url("/final", "localhost"));
    ASSERT_EQ(server_.Requests().size(), 2u);
    // The second request, on the same host after the redirect, still carries the token.
    EXPECT_EQ(server_.Requests()[1].Header("Authorization"), "Bearer t");

    // localhost -> 127.0.0.1 is another host: the token stays behind.
    auto away = client.Get(server_.Url("/away", "localhost"), auth);
    ASSERT_TRUE(away) << away.error().message;
    EXPECT_EQ(away->body, "moved here");
    ASSERT_EQ(other.Requests().size(), 1u);
    EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
}

TEST_F(HttpsClientTest, RedirectsNeverLeaveHttpsAndTokensStayWithTheirOrigin) {
    HttpsStub plain({{}, "127.0.0.1", false, /*plain=*/true});
    HttpsStub other_port({pki_.Identity(pki_.leaf)});
    plain.SetHandler([&](const rig::RecordedRequest& req) -> StubReply {
        if (req.target == "/up") return {302, "", {{"Location", server_.Url("/final")}}};
        return {200, R"({"code":200})"};
    });
    other_port.SetReply({200, "other port"});
    server_.SetHandler([&](const rig::RecordedRequest& req) -> StubReply {
        if (req.target == "/down") return {302, "", {{"Location", plain.Url("/account")}}};
        if (req.target == "/down-later") return {307, "", {{"Location", "/down"}}};
        if (req.target == "/port") return {301, "", {{"Location", other_port.Url("/x")}}};
        return {200, "final"};
    });
    struct Case {
        const char* name;
        std::string url;
        std::string error;  // empty: a reply with this body
        std::string body;
        const HttpsStub* last;  // the server of the last request made
        bool token;             // whether that request carried the token
    };
    // In each case, last names the server that gets the final request and token says whether that
    // request carries Authorization. A new port, or a switch from http to https, counts as another
    // origin, so the token is dropped even on the same host.
    const Case cases[] = {
        {"https to http", server_.Url("/down"),
         "Get \"" + plain.Url("/account") + "\": refusing a redirect from https to http", "",
         &server_, true},
        {"https to http after a hop", server_.Url("/down-later"),
         "Get \"" + plain.Url("/account") + "\": refusing a redirect from https to http", "",
         &server_, true},
        {"same host, another port", server_.Url("/port"), "", "other port", &other_port, false},
        {"http up to https", plain.Url("/up"), "", "final", &server_, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t plain_before = plain.Requests().size();
        // The counts before each case let every case check only the requests it made itself.
        const std::size_t last_before = c.last->Requests().size();
        auto res = client_.Get(c.url, {{"Authorization", "Bearer secret"}});
        if (c.error.empty()) {
            ASSERT_TRUE(res) << res.error().message;
            EXPECT_EQ(res->body, c.body);
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().kind, HttpError::Kind::Transport);
            EXPECT_EQ(res.error().message, c.error);
            // Not even a connection to the plain-text location.
            EXPECT_EQ(plain.Accepts(), c.url.starts_with("http:") ? 1 : 0);
            EXPECT_EQ(plain.Requests().size(), plain_before);
        }
        const auto reqs = c.last->Requests();
        ASSERT_GT(reqs.size(), last_before);
        // Even in a refused case, the request that got the redirect reached server_ carrying its
        // token.
        EXPECT_EQ(reqs.back().HasHeader("Authorization"), c.token);
    }
}

TEST_F(HttpsClientTest, StopsAfterTenRedirects) {
    // Every reply redirects again, to a relative location on the same server.
    server_.SetReply({302, "", {{"Location", "/again"}}});
    auto res = client_.Get(server_.Url("/loop"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find("stopped after 10 redirects"), std::string::npos)
        << res.error().message;
    // Ten requests reach the server and ten redirects are received; the client gives up rather
    // than send an eleventh.
    EXPECT_EQ(server_.Requests().size(), 10u);
}

}  // namespace
}  // namespace tavro::net
