#pragma once
// A tiny HTTP CONNECT proxy on 127.0.0.1 (ephemeral port) that records every tunnel asked for.
// Host names can be mapped (e.g. "signer.test" to "127.0.0.1") so that a test can use a name
// that only the proxy resolves. Stops with its destructor.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavro::rig {

struct ConnectProxyOptions {
    std::map<std::string, std::string> host_map;  // requested host -> host to connect to
    unsigned reject_status = 0;                   // answer every CONNECT with this status instead
};

struct ProxyTunnel {
    std::string target;               // as in the CONNECT line, "host:port"
    std::string proxy_authorization;  // the Proxy-Authorization header, if any
    bool connected = false;           // the upstream connection was made and 200 sent
};

class ConnectProxy {
  public:
    explicit ConnectProxy(ConnectProxyOptions options = {});
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    std::string Url() const;  // "http://127.0.0.1:<port>"
    std::vector<ProxyTunnel> Tunnels() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::rig
