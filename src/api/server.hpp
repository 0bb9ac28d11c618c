#pragma once
// The local HTTP server of the API: CORS for any origin on every path, and the WebSocket route
// "/ws" whose connections hand each message to a WsHandler and send back its reply.
//
// Threads: one accept thread, and one thread per connection running Beast's synchronous API.
// A message whose handling blocks (a PIN window) holds back only its own connection.
//
// Bounds: open connections are capped, each HTTP request up to the upgrade and every write has a
// deadline, and the memory of messages being read or handled at once has a budget over all
// connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/cancellation.hpp"

namespace tavro::api {

// Message bytes in, reply bytes out. Called on the connection's thread, one message at a time
// per connection, from many connections at once. The bytes are valid only during the call and
// are wiped when it returns. `cancelled`, once the call asks for its token (only a call that may
// wait for long, on the user or a device, should), fires when the page goes away during the call
// (its close frame came, or its connection closed or was reset) or the server stops: no one is
// left to read the reply then.
using WsHandler =
    std::function<std::string(std::string_view message, util::Cancellation cancelled)>;

// Longest WebSocket message accepted; a longer one closes the connection with status 1009.
inline constexpr std::size_t kMaxMessageSize = std::size_t{64} << 20;

// Open connections at most. Pages open a handful, and a browser holds about 255 WebSockets over
// all its pages, so 256 leaves every page of the user's browsers room while keeping threads and
// descriptors well inside a desktop session's limits (1,024 descriptors by default). At the cap
// a connection that has been in its HTTP request for longer than the grace makes room for the
// new one, else the open WebSocket idle longest (no message of it being read, handled or
// answered) is closed with 1001; only when every connection has a message in hand is the new
// one answered 503.
inline constexpr std::size_t kMaxConnections = 256;

// Time a peer has for each HTTP request up to the upgrade (a browser sends it at once), and for
// the closing handshake. An open WebSocket has no deadline for reading.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// How long a connection may be in its HTTP request before it gives way at the cap: in a burst
// of pages, connections whose requests are on their way keep their slots.
inline constexpr std::chrono::seconds kRequestGrace{1};

// Time every write to a peer has (a reply, a pong, a close frame, an HTTP answer); a peer that
// does not read in that time is closed.
inline constexpr std::chrono::seconds kWriteTimeout{10};

// Bytes of message blocks held at once by all connections while messages are read or handled.
// A block doubles as a message grows, and the old one lives while it is copied, so a message of
// the largest size holds 96 MiB at its peak: 256 MiB lets two such messages grow at once.
inline constexpr std::size_t kMessageBudget = std::size_t{256} << 20;

// The first bytes of each connection's block do not count against the budget, so that ordinary
// requests are served while large ones use it up; at the cap that is 16 MiB in all.
inline constexpr std::size_t kMessageAllowance = std::size_t{64} << 10;

// How long a connection that holds none of the budget waits for some before it is closed with
// 1009. One that already holds some is closed at once: two growing messages waiting for each
// other would wait for ever.
inline constexpr std::chrono::seconds kBudgetWait{10};

class Server {
  public:
    struct Options {
        // The API serves the user's own browser: loopback only.
        std::string address = "127.0.0.1";
        std::size_t maxMessageSize = kMaxMessageSize;
        std::size_t maxConnections = kMaxConnections;
        std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
        std::chrono::milliseconds requestGrace = kRequestGrace;
        std::chrono::milliseconds writeTimeout = kWriteTimeout;
        std::size_t messageBudget = kMessageBudget;
        std::size_t messageAllowance = kMessageAllowance;
        std::chrono::milliseconds budgetWait = kBudgetWait;
    };

    explicit Server(Options options);
    ~Server();  // Stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Registers the handler of the WebSocket route "/ws". Call before Listen.
    void ResigerWs(WsHandler handler);

    // Binds the address and port (0: the system picks one) and starts accepting on a thread of
    // its own. Fails with the system's text, e.g. "listen tcp 127.0.0.1:4000: bind: Address
    // already in use", when the port cannot be taken (also for a port outside 0..65535).
    std::expected<void, std::string> Listen(std::int64_t port);

    // The bound port (after a successful Listen), 0 before.
    std::uint16_t Port() const;

    // Stops accepting and closes the listening socket; open connections go on. Returns once the
    // socket is closed, after `bound` at the latest: when the accept thread is held up that long
    // the socket is shut down from here, which ends its listening all the same. Listen may be
    // called again afterwards.
    void CloseListener(std::chrono::milliseconds bound);

    // Shuts every open connection's socket down, so that its page sees the end at once, and
    // returns without waiting for their threads: a handler that never returns holds its thread,
    // not its page.
    void ShutdownConnections();

    // Stops accepting, ends every connection and waits for their threads. A connection whose
    // handler is still running ends once the handler returns.
    void Stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The server with CORS installed; never fails.
std::expected<std::unique_ptr<Server>, std::string> NewServer(Server::Options options = {});

}  // namespace tavro::api
