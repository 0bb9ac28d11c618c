#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include "net/env_guard.hpp"

namespace tavro::net {
namespace {

ProxyEnv Env(std::string http, std::string https, std::string no_proxy = "", bool cgi = false) {
    ProxyEnv e;
    e.http_proxy = std::move(http);
    e.https_proxy = std::move(https);
    e.no_proxy = std::move(no_proxy);
    e.cgi = cgi;
    return e;
}

// "" for a direct connection, "error" for a failure, else "scheme://host:port".
std::string Pick(const ProxyEnv& env, std::string_view url) {
    auto p = ProxyConfig(env).ProxyFor(url);
    if (!p) return "error";
    if (!*p) return "";
    return (*p)->scheme + "://" + (*p)->HostPort();
}

TEST(ProxyConfig, ChoosesTheVariableByScheme) {
    ProxyEnv env = Env("http://plain.proxy:3128", "http://secure.proxy:8080");
    EXPECT_EQ(Pick(env, "wss://signer.example/ws"), "http://secure.proxy:8080");
    EXPECT_EQ(Pick(env, "https://signer.example/"), "http://secure.proxy:8080");
    EXPECT_EQ(Pick(env, "ws://signer.example/ws"), "http://plain.proxy:3128");
    EXPECT_EQ(Pick(env, "http://signer.example/"), "http://plain.proxy:3128");
    EXPECT_EQ(Pick(Env("http://plain.proxy:3128", ""), "wss://signer.example/ws"), "");
    EXPECT_EQ(Pick(Env("", "http://secure.proxy:8080"), "ws://signer.example/ws"), "");
}

TEST(ProxyConfig, ReadsProxyTextsAsGoDoes) {
    struct Case {
        std::string proxy;
        std::string want;
    };
    const Case cases[] = {
        {"proxy.example:3128", "http://proxy.example:3128"},  // no scheme: http is assumed
        {"127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"proxy.example", "http://proxy.example:80"},
        {"http://proxy.example", "http://proxy.example:80"},
        {"https://proxy.example", "https://proxy.example:443"},
        {"socks5://proxy.example:1080", "socks5://proxy.example:1080"},
        {"http://user:secret@proxy.example:3128", "http://proxy.example:3128"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Pick(Env("", c.proxy), "wss://signer.example/ws"), c.want) << c.proxy;
    }
    auto p = ProxyConfig(Env("", "http://us%65r:pa%3Ass@proxy.example:3128"))
                 .ProxyFor("wss://x.example/");
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->user, "user");
    EXPECT_EQ((*p)->password, "pa:ss");
}

TEST(ProxyConfig, NeverProxiesLoopback) {
    ProxyEnv env = Env("", "http://proxy.example:3128");
    for (const char* url : {"wss://localhost:8443/ws", "wss://127.0.0.1/ws", "wss://127.9.9.9/ws",
                            "wss://[::1]:9/ws"}) {
        EXPECT_EQ(Pick(env, url), "") << url;
    }
    EXPECT_EQ(Pick(env, "wss://localhost.example/ws"), "http://proxy.example:3128");
}

TEST(ProxyConfig, HonoursNoProxy) {
    struct Case {
        std::string no_proxy;
        std::string url;
        bool direct;
    };
    const Case cases[] = {
        {"*", "wss://anything.example/", true},
        {"example.com", "wss://example.com/", true},
        {"example.com", "wss://sub.example.com/", true},
        {"example.com", "wss://notexample.com/", false},
        {".example.com", "wss://example.com/", false},
        {".example.com", "wss://a.b.example.com/", true},
        {"*.example.com", "wss://example.com/", false},
        {"*.example.com", "wss://sub.example.com/", true},
        {"example.com:8443", "wss://example.com:8443/", true},
        {"example.com:8443", "wss://example.com/", false},  // the default port 443 is compared
        {"example.com:443", "wss://example.com/", true},
        {"  EXAMPLE.com , other.org", "wss://Sub.Example.COM/", true},
        {"other.org,,example.com", "wss://example.com/", true},
        {"10.1.2.3", "wss://10.1.2.3/", true},
        {"10.1.2.3", "wss://10.1.2.4/", false},
        {"10.1.2.3:9000", "wss://10.1.2.3:9000/", true},
        {"10.1.2.3:9000", "wss://10.1.2.3:9001/", false},
        {"10.0.0.0/8", "wss://10.200.3.4/", true},
        {"10.0.0.0/8", "wss://11.0.0.1/", false},
        {"10.0.0.0/8", "wss://ten.example/", false},  // a CIDR matches IP addresses only
        {"2001:db8::/32", "wss://[2001:db8::5]/", true},
        {"[2001:db8::5]:443", "wss://[2001:db8::5]/", true},
        {":443", "wss://example.com/", false},  // no host: ignored
        {"", "wss://example.com/", false},
    };
    for (const auto& c : cases) {
        ProxyEnv env = Env("", "http://proxy.example:3128", c.no_proxy);
        EXPECT_EQ(Pick(env, c.url), c.direct ? "" : "http://proxy.example:3128")
            << c.no_proxy << " / " << c.url;
    }
}

TEST(ProxyConfig, RefusesHttpProxyUnderCgi) {
    ProxyEnv env = Env("http://proxy.example:3128", "http://proxy.example:3128", "", true);
    EXPECT_EQ(Pick(env, "ws://signer.example/"), "error");
    EXPECT_EQ(Pick(env, "wss://signer.example/"), "http://proxy.example:3128");
}

TEST(ProxyEnv, UpperCaseFirstAndEmptyMeansUnset) {
    test::EnvGuard env;
    env.ClearProxies();
    env.Set("HTTPS_PROXY", "http://upper:1");
    env.Set("https_proxy", "http://lower:2");
    env.Set("HTTP_PROXY", "");
    env.Set("http_proxy", "http://lower:3");
    env.Set("no_proxy", "example.com");
    ProxyEnv e = ProxyEnv::FromEnvironment();
    EXPECT_EQ(e.https_proxy, "http://upper:1");
    EXPECT_EQ(e.http_proxy, "http://lower:3");
    EXPECT_EQ(e.no_proxy, "example.com");
    EXPECT_FALSE(e.cgi);
    env.Set("REQUEST_METHOD", "GET");
    EXPECT_TRUE(ProxyEnv::FromEnvironment().cgi);
}

}  // namespace
}  // namespace tavro::net
