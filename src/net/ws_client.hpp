#pragma once
// WebSocket client connection (ws and wss) for the server link.
//
// Dial: the proxy comes from the environment (proxy.hpp; HTTPS_PROXY for wss, HTTP_PROXY for
// ws, NO_PROXY) and is used through an HTTP CONNECT tunnel; a wss connection runs verifyServer
// on its handshake (OpenSSL's own check off); the whole opening (TCP, proxy, TLS, upgrade) is
// limited to handshake_timeout; no request headers beyond the upgrade's own.
//
// Threads: a connection may be used from several threads at once. At most one Read runs at a
// time (a second Read waits for the first); writes (WriteText, WriteBinary, WriteJSON, Ping,
// WriteClose) are serialised among themselves and may run while a Read is pending. Close may
// be called at any time from any thread: it drops the network connection, and a pending Read
// or write then fails at once. Control frames that arrive while reading are answered
// automatically (pong for ping, close for close).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/proxy.hpp"
#include "net/tls_verify.hpp"

namespace tavro::net {

inline constexpr std::chrono::milliseconds kWsHandshakeTimeout = std::chrono::seconds(45);
// Bound of one write (data or ping): a peer that stops reading would otherwise block the writer,
// and every other writer behind it, for as long as the TCP connection lives.
inline constexpr std::chrono::milliseconds kWsWriteTimeout = std::chrono::seconds(30);

struct WsError {
    enum class Kind {
        Url,        // not a usable ws/wss URL, or a proxy setting that cannot be used
        Dial,       // name lookup or TCP connection, to the server or the proxy
        Proxy,      // the proxy refused or broke the CONNECT tunnel
        Tls,        // TLS handshake or server certificate check
        Handshake,  // the server refused the upgrade
        Timeout,    // the opening, or a write on an open connection, ran out of time
        Closed,     // the peer ended the connection: see close_code
        Io,         // any other failure on an open connection (also after Close)
    };
    Kind kind = Kind::Io;
    std::string message;
    // For Kind::Closed: the code of the peer's close frame (1005 when it carried none) or 1006
    // when the connection ended without one. 0 otherwise.
    std::uint16_t close_code = 0;
    std::string close_reason;

    bool IsClose() const { return kind == Kind::Closed; }
};

// The frame opcodes of RFC 6455.
enum class WsMessageType { Text = 1, Binary = 2 };

struct WsMessage {
    WsMessageType type = WsMessageType::Text;
    std::string data;
};

struct WsDialOptions {
    std::chrono::milliseconds handshake_timeout = kWsHandshakeTimeout;
    std::chrono::milliseconds write_timeout = kWsWriteTimeout;  // ends the connection when exceeded
    std::shared_ptr<const TrustConfig> trust;                   // null: TrustConfig::System()
    std::optional<ProxyConfig> proxy;           // none: read from the environment at each dial
    std::size_t read_limit = 64 * 1024 * 1024;  // a longer message fails the read (close 1009)
};

class WsConn {
  public:
    static std::expected<std::shared_ptr<WsConn>, WsError> Dial(std::string_view url,
                                                                const WsDialOptions& options = {});

    ~WsConn();
    WsConn(const WsConn&) = delete;
    WsConn& operator=(const WsConn&) = delete;

    // The next data message. A close from the peer is a Kind::Closed error carrying its code.
    std::expected<WsMessage, WsError> Read();

    std::expected<void, WsError> WriteText(std::string_view text);
    std::expected<void, WsError> WriteBinary(std::string_view data);
    // One text message: the encoded JSON followed by a line feed.
    std::expected<void, WsError> WriteJSON(std::string_view json);
    // A ping control frame; the payload is at most 125 bytes.
    std::expected<void, WsError> Ping(std::string_view payload = {});
    // Sends a close frame and waits (a few seconds at most) for the peer's answer.
    std::expected<void, WsError> WriteClose(std::uint16_t code, std::string_view reason = {});
    // Drops the network connection without a close frame. Fails when it was already called.
    std::expected<void, WsError> Close();

    // "host:port" of the proxy the connection went through, or empty when it went direct.
    const std::string& ProxyUsed() const;

    struct Core;  // the Beast stream and its I/O thread

  private:
    explicit WsConn(std::unique_ptr<Core> core);
    std::unique_ptr<Core> core_;
};

}  // namespace tavro::net
