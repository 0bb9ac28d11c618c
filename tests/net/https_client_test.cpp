#include "net/https_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "net/env_guard.hpp"
#include "rigs/tls/connect_proxy.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"

namespace tavro::net {
namespace {

using rig::HttpsStub;
using rig::StubReply;
using rig::TestPki;
using namespace std::chrono_literals;

class HttpsClientTest : public ::testing::Test {
 protected:
  const TestPki& pki_ = TestPki::Get();
  HttpsStub server_{{pki_.Identity(pki_.leaf)}};
  HttpsClient client_{{pki_.Trust()}};
};

TEST_F(HttpsClientTest, SendsTheHeadersAndReturnsTheBodyWhateverTheStatus) {
  server_.SetReply({401, R"({"code":401,"message":"no"})"});
  auto res = client_.Get(server_.Url("/account?x=1"),
                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok-123"}});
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
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_TRUE(reqs[0].body.empty());
}

TEST_F(HttpsClientTest, ReusesOneConnectionForSequentialRequests) {
  for (int i = 0; i < 5; ++i) {
    auto res = client_.Get(server_.Url("/account"));
    ASSERT_TRUE(res) << res.error().message;
  }
  EXPECT_EQ(server_.Requests().size(), 5u);
  EXPECT_EQ(server_.Accepts(), 1);
  EXPECT_EQ(server_.Handshakes(), 1);
}

TEST_F(HttpsClientTest, EveryNewConnectionRunsAFullHandshake) {
  // The server would resume any session offered; a resumed handshake would skip the check.
  HttpsStub resuming({pki_.Identity(pki_.leaf), "127.0.0.1", /*offer_resumption=*/true});
  resuming.SetReply({200, "{}", {}, 0ms, /*close=*/true});
  for (int i = 0; i < 3; ++i) {
    auto res = client_.Get(resuming.Url());
    ASSERT_TRUE(res) << res.error().message;
  }
  EXPECT_EQ(resuming.Accepts(), 3);
  EXPECT_EQ(resuming.Handshakes(), 3);
  EXPECT_EQ(resuming.Resumed(), 0);
}

TEST_F(HttpsClientTest, BodyIsCutAtTheLimit) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool truncated;
  };
  for (const Case& c : {Case{70000, 65536, true}, Case{65536, 65536, false}, Case{10, 65536, false}, Case{5, 0, true}}) {
    server_.SetReply({200, std::string(c.size, 'x')});
    auto res = client_.Get(server_.Url(), {}, 0ms, c.limit);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body.size(), std::min(c.size, c.limit)) << c.size;
    EXPECT_EQ(res->truncated, c.truncated) << c.size;
  }
  // The client goes on working after a cut body.
  server_.SetReply({200, "ok"});
  EXPECT_EQ(client_.Get(server_.Url())->body, "ok");
}

TEST_F(HttpsClientTest, TimesOut) {
  server_.SetReply({200, "late", {}, 3s});
  const auto start = std::chrono::steady_clock::now();
  auto res = client_.Get(server_.Url("/slow"), {}, 200ms);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpError::Kind::Timeout);
  EXPECT_EQ(res.error().message, "Get \"" + server_.Url("/slow") +
                                     "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(HttpsClientTest, ClientDefaultTimeoutApplies) {
  server_.SetReply({200, "late", {}, 3s});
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
  const Case cases[] = {
      {"/account", HttpError::Kind::Url, R"(Get "/account": unsupported protocol scheme "")"},
      {"", HttpError::Kind::Url, R"(Get "": unsupported protocol scheme "")"},
      {"ftp://127.0.0.1/x", HttpError::Kind::Url, R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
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
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.Set(n, proxy.Url());
  }
  env.Unset("NO_PROXY");
  env.Unset("no_proxy");
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto res = client_.Get(server_.Url("/account", host));
    ASSERT_TRUE(res) << res.error().message;
  }
  EXPECT_TRUE(proxy.Tunnels().empty());
  EXPECT_EQ(server_.Requests().size(), 2u);
  // A proxy that is not there at all changes nothing either (a fresh client reads the
  // environment anew, if it read it at all).
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.Set(n, "http://127.0.0.1:1");
  }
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
    if (req.target == "/away") return {307, "", {{"Location", other.Url("/there", "127.0.0.1")}}};
    return {200, "final"};
  });
  HttpsClient client({pki_.Trust()});
  const std::vector<HttpHeader> auth{{"Authorization", "Bearer t"}};

  auto same = client.Get(server_.Url("/same", "localhost"), auth);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->body, "final");
  EXPECT_EQ(same->url, server_.Url("/final", "localhost"));
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(server_.Requests()[1].Header("Authorization"), "Bearer t");

  // localhost -> 127.0.0.1 is another host: the token stays behind.
  auto away = client.Get(server_.Url("/away", "localhost"), auth);
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_EQ(away->body, "moved here");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
}

TEST_F(HttpsClientTest, StopsAfterTenRedirects) {
  server_.SetReply({302, "", {{"Location", "/again"}}});
  auto res = client_.Get(server_.Url("/loop"));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("stopped after 10 redirects"), std::string::npos) << res.error().message;
  EXPECT_EQ(server_.Requests().size(), 10u);
}

}  // namespace
}  // namespace tavro::net
