#pragma once
// The pieces of an absolute URL that the clients need, parsed with Boost.URL.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavro::net {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // decoded; IPv6 without brackets
    bool host_is_ip = false;
    std::string
        port;  // as written, or the scheme's default ("80" for http/ws, "443" for https/wss)
    bool has_port = false;
    std::string host_header;  // host and port as written in the URL (brackets kept), for Host lines
    std::string target;       // path and query, "/" when the path is empty
    bool has_userinfo = false;
    std::string user;  // decoded
    bool has_password = false;
    std::string password;  // decoded

    // "host:port" with an IPv6 host in brackets; the form CONNECT and NO_PROXY work with.
    std::string HostPort() const;
};

// Parses an absolute URL, escaped first as EscapeUrl does. Fails with the parser's text for
// anything else.
std::expected<UrlParts, std::string> ParseUrl(std::string_view url);

// The URL with what RFC 3986 refuses in its path, query and fragment percent-encoded, byte by byte
// in upper-case hex, as a browser sends it: bytes beyond ASCII (a Cyrillic file name), blanks,
// " < > \ ^ ` { | } [ ], a "%" that starts no escape, a "#" inside the fragment. The scheme and the
// authority stay as written, and so do control characters, so that what has no sensible reading
// (a host with a blank, a line feed anywhere) still fails to parse. Text without a scheme is
// returned unchanged.
std::string EscapeUrl(std::string_view url);

// The scheme's default port, or the empty text for a scheme we do not know.
std::string_view DefaultPort(std::string_view scheme);

}  // namespace tavro::net
