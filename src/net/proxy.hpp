#pragma once
// Proxy selection from the environment, with the rules of Go's http.ProxyFromEnvironment:
// HTTPS_PROXY for https/wss, HTTP_PROXY for http/ws (upper case first, then lower case, the
// first that is set and not empty), NO_PROXY / no_proxy for exceptions, no proxy for
// "localhost" and loopback addresses, and no HTTP_PROXY for CGI programs (REQUEST_METHOD set).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/url_parts.hpp"

namespace tavro::net {

struct ProxyEnv {
    std::string http_proxy;
    std::string https_proxy;
    std::string no_proxy;
    bool cgi = false;

    // Reads the variables now.
    static ProxyEnv FromEnvironment();
};

class ProxyConfig {
  public:
    explicit ProxyConfig(ProxyEnv env);
    static ProxyConfig FromEnvironment() { return ProxyConfig(ProxyEnv::FromEnvironment()); }

    // The proxy for a request to url (scheme http, https, ws or wss): none for a direct
    // connection, or an error when the matching variable holds no usable URL. A proxy given
    // without a scheme ("host:3128") is read as http://host:3128.
    std::expected<std::optional<UrlParts>, std::string> ProxyFor(std::string_view url) const;

    // Whether NO_PROXY and the built-in exceptions let a connection to host and port go through
    // a proxy.
    bool UseProxy(std::string_view host, std::string_view port) const;

  private:
    ProxyEnv env_;
};

}  // namespace tavro::net
