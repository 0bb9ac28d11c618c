#include "net/url_parts.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

namespace tavro::net {

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

std::string UrlParts::HostPort() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::expected<UrlParts, std::string> ParseUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  UrlParts out;
  out.scheme = std::string(u.scheme());
  std::ranges::transform(out.scheme, out.scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.host = u.host_address();
  out.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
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
