/*
 * Decides from environment variables whether a URL goes through a proxy, and which one.
 * ProxyEnv::FromEnvironment captures the variables once. ProxyFor picks the variable by the
 * target's scheme, asks UseProxy about the target's host and port, and parses the proxy text.
 * UseProxy walks the comma-separated NO_PROXY list and treats each entry as a wildcard, a CIDR
 * range, an IP address with an optional port, or a domain suffix; the local helpers parse IPs and
 * ranges and split host:port.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "util/text.hpp"

namespace tavro::net {
namespace {

// Gives the first name whose value is set and not empty, so an empty HTTP_PROXY falls through to
// http_proxy; gives the empty text when none is set.
std::string GetEnvAny(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        const char* v = std::getenv(n);
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// An IP address as 16 bytes; IPv4 (also IPv4-mapped IPv6) keeps v4 set, as Go's To4 does.
struct Ip {
    std::array<unsigned char, 16> b{};
    bool v4 = false;
    bool operator==(const Ip&) const = default;
};

std::optional<Ip> ParseIp(std::string_view text) {
    std::string s(text);
    Ip ip;
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
        ip.b[10] = ip.b[11] = 0xff;
        std::memcpy(&ip.b[12], v4, 4);
        ip.v4 = true;
        return ip;
    }
    if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        ip.v4 = std::memcmp(ip.b.data(), mapped, 12) == 0;
        return ip;
    }
    return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
    if (ip.v4) return ip.b[12] == 127;
    static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
    return ip.b == one;
}

struct Cidr {
    Ip net;
    int bits = 0;  // counted within the family's own length (32 or 128)
};

std::optional<Cidr> ParseCidr(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ip = ParseIp(text.substr(0, slash));
    if (!ip) return std::nullopt;
    std::string_view len = text.substr(slash + 1);
    int bits = -1;
    auto [ptr, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (ec != std::errc() || ptr != len.data() + len.size() || len.empty()) return std::nullopt;
    // An IPv4-mapped IPv6 text counts as IPv6 for the prefix length, as in Go.
    const bool v4_text = text.substr(0, slash).find(':') == std::string_view::npos;
    if (bits < 0 || bits > (v4_text ? 32 : 128)) return std::nullopt;
    Cidr c;
    c.net = *ip;
    // The range's family follows its text, not the parsed address, and Contains compares families
    // before any bits.
    c.net.v4 = v4_text;
    c.bits = bits;
    return c;
}

bool Contains(const Cidr& c, const Ip& ip) {
    if (c.net.v4 != ip.v4) return false;
    const int offset = c.net.v4 ? 12 : 0;
    for (int i = 0; i < c.bits; ++i) {
        const int byte = offset + i / 8;
        const int mask = 0x80 >> (i % 8);
        if ((c.net.b[byte] & mask) != (ip.b[byte] & mask)) return false;
    }
    return true;
}

// Go's net.SplitHostPort, enough for NO_PROXY entries.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
    // The bracketed form needs ']' followed directly by ':', so "[::1]:80" gives "::1" and "80".
    // Otherwise the last colon splits, and a second colon before it (a bare "::1") fails, so the
    // caller takes the entry whole.
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        host = std::string(s.substr(1, close - 1));
        port = std::string(s.substr(close + 2));
        return true;
    }
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos || s.substr(0, colon).find(':') != std::string_view::npos)
        return false;
    host = std::string(s.substr(0, colon));
    port = std::string(s.substr(colon + 1));
    return true;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
    ProxyEnv env;
    env.http_proxy = GetEnvAny({"HTTP_PROXY", "http_proxy"});
    env.https_proxy = GetEnvAny({"HTTPS_PROXY", "https_proxy"});
    env.no_proxy = GetEnvAny({"NO_PROXY", "no_proxy"});
    const char* cgi = std::getenv("REQUEST_METHOD");
    env.cgi = cgi != nullptr && *cgi != '\0';
    return env;
}

ProxyConfig::ProxyConfig(ProxyEnv env) : env_(std::move(env)) {}

bool ProxyConfig::UseProxy(std::string_view host_in, std::string_view port) const {
    // The host is matched in lower case and without brackets; an empty host always uses the proxy.
    std::string host = util::AsciiLower(Trim(host_in));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) return true;
    // Only this exact name; other names reach the NO_PROXY list.
    if (host == "localhost") return false;
    const auto ip = ParseIp(host);
    if (ip && IsLoopback(*ip)) return false;

    // Each entry is trimmed and lower-cased. Empty entries, as in "a,,b", are skipped, and "*"
    // sends every host direct.
    std::string_view list = env_.no_proxy;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = util::AsciiLower(Trim(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return false;
        // A range can only match a host given as an IP literal; host names are not resolved.
        if (auto cidr = ParseCidr(entry)) {
            if (ip && Contains(*cidr, *ip)) return false;
            continue;
        }
        std::string phost;
        std::string pport;
        // Text that SplitHostPort rejects (no colon, or a bare IPv6 address) is taken as a host
        // without a port, which matches any port.
        if (SplitHostPort(entry, phost, pport)) {
            if (phost.empty()) continue;  // ":80" names no host
        } else {
            phost = entry;
            pport.clear();
        }
        // An IP entry matches only the same address, and only on the named port when one is given.
        if (auto pip = ParseIp(phost)) {
            if (ip && *pip == *ip && (pport.empty() || pport == port)) return false;
            continue;
        }
        // "foo.com" covers foo.com and its subdomains, ".foo.com" and "*.foo.com" only subdomains.
        std::string_view domain = phost;
        // Example: "*.foo.com" becomes ".foo.com", so bare is "foo.com" and match_host is false:
        // "a.foo.com" matches, "foo.com" does not. phost is never empty here, so front() is valid.
        if (domain.starts_with("*.")) domain.remove_prefix(1);
        const bool match_host = domain.front() != '.';
        // domain without its leading dot, and the suffix a subdomain ends in
        std::string_view bare = match_host ? domain : domain.substr(1);
        // The character before the suffix must be a dot, so "foo.com" does not cover "barfoo.com".
        const bool subdomain = host.size() > bare.size() && host.ends_with(bare) &&
                               host[host.size() - bare.size() - 1] == '.';
        if (subdomain || (match_host && host == bare)) {
            if (pport.empty() || pport == port) return false;
        }
    }
    return true;
}

std::expected<std::optional<UrlParts>, std::string> ProxyConfig::ProxyFor(
    std::string_view url) const {
    // A target that cannot be parsed is an error, not a direct connection.
    auto target = ParseUrl(url);
    if (!target) return std::unexpected(fmt::format("parse \"{}\": {}", url, target.error()));
    const std::string* proxy = nullptr;
    if (target->scheme == "https" || target->scheme == "wss") {
        proxy = &env_.https_proxy;
    } else if (target->scheme == "http" || target->scheme == "ws") {
        proxy = &env_.http_proxy;
        // With REQUEST_METHOD set, a non-empty HTTP_PROXY fails the request instead of being used,
        // since a CGI server may fill that variable from a request's Proxy header.
        if (!proxy->empty() && env_.cgi)
            return std::unexpected("refusing to use HTTP_PROXY with REQUEST_METHOD");
    }
    // Schemes other than http, https, ws and wss leave proxy null and connect directly.
    if (proxy == nullptr || proxy->empty()) return std::nullopt;
    if (!UseProxy(target->host, target->port)) return std::nullopt;

    auto parsed = ParseUrl(*proxy);
    const bool known = parsed && (parsed->scheme == "http" || parsed->scheme == "https" ||
                                  parsed->scheme == "socks5" || parsed->scheme == "socks5h");
    if (!known) {
        if (auto with_scheme = ParseUrl("http://" + *proxy))
            return std::optional<UrlParts>(std::move(*with_scheme));
    }
    if (!parsed)
        return std::unexpected(
            fmt::format("invalid proxy address \"{}\": {}", *proxy, parsed.error()));
    return std::optional<UrlParts>(std::move(*parsed));
}

}  // namespace tavro::net
