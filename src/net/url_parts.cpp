/*
 * Turns absolute URLs into UrlParts for the clients. EscapeUrl percent-encodes what Boost.URL's
 * strict parser would refuse in the path, query and fragment. ParseUrl runs it first, then copies
 * the parsed pieces into UrlParts, taking the port from DefaultPort when none is written. The
 * character tests in the anonymous namespace serve EscapeUrl only.
 */
#include "net/url_parts.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace tavro::net {
namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s.front())) return false;
    return std::ranges::all_of(
        s, [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// The characters a path may hold as they stand: unreserved, sub-delims, ":", "@" and "/".
bool isPathChar(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

}  // namespace

std::string EscapeUrl(std::string_view url) {
    const std::size_t colon = url.find(':');
    // The scheme is the text before the first colon; text whose first colon is not preceded by a
    // valid scheme comes back as it is.
    if (colon == std::string_view::npos || !isScheme(url.substr(0, colon))) return std::string(url);
    std::size_t pos = colon + 1;
    if (url.substr(pos).starts_with("//")) {
        pos = std::min(url.find_first_of("/?#", pos + 2), url.size());
    }
    std::string out(url.substr(0, pos));
    enum class Part { Path, Query, Fragment } part = Part::Path;
    for (; pos < url.size(); ++pos) {
        const char c = url[pos];
        // Only the first "?" starts the query; later ones fall through to the last branch and are
        // copied as they are.
        if (c == '?' && part == Part::Path) {
            part = Part::Query;
        } else if (c == '#' && part != Part::Fragment) {
            part = Part::Fragment;
        } else if (c == '%') {
            // A "%" with two hex digits after it is an escape and is copied; otherwise it becomes
            // "%25", so "50%" at the end gives "50%25".
            const bool escape = pos + 2 < url.size() && isHex(url[pos + 1]) && isHex(url[pos + 2]);
            if (!escape) {
                out += "%25";
                continue;
            }
        } else if (!isPathChar(c) && !(c == '?' && part != Part::Path)) {
            const auto byte = static_cast<unsigned char>(c);
            // Control bytes below 0x20 and DEL stay raw so that the parser still rejects them;
            // bytes from 0x80 up are escaped one at a time, the byte 0xD0 as "%D0".
            if (byte >= 0x20 && byte != 0x7F) {
                out += fmt::format("%{:02X}", byte);
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string_view DefaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    return {};
}

std::string UrlParts::HostPort() const {
    // A host holding a colon is an IPv6 address stored without brackets, so they are put back:
    // "::1" and "8080" give "[::1]:8080".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

std::expected<UrlParts, std::string> ParseUrl(std::string_view url) {
    const std::string escaped = EscapeUrl(url);
    auto parsed = boost::urls::parse_uri(escaped);
    if (!parsed) return std::unexpected(parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    UrlParts out;
    out.scheme = std::string(u.scheme());
    std::ranges::transform(out.scheme, out.scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.host = u.host_address();
    out.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 ||
                     u.host_type() == boost::urls::host_type::ipv6;
    out.has_port = u.has_port() && !u.port().empty();
    out.port = out.has_port ? std::string(u.port()) : std::string(DefaultPort(out.scheme));
    out.host_header = std::string(u.encoded_host_and_port());
    std::string_view target = u.encoded_target();
    if (target.empty() || target.front() != '/') out.target.push_back('/');
    out.target.append(target);
    out.has_userinfo = u.has_userinfo();
    if (out.has_userinfo) {
        out.user = u.user();
        out.has_password = u.has_password();
        out.password = u.password();
    }
    return out;
}

}  // namespace tavro::net
