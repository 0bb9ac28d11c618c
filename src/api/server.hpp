#pragma once
// The local HTTP server of the API: CORS for any origin on every path, and the WebSocket route
// "/ws" whose connections hand each message to a WsHandler and send back its reply.
//
// Threads: one accept thread, and one thread per connection running Beast's synchronous API.
// A message whose handling blocks (a PIN window) holds back only its own connection.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavro::api {

// Message bytes in, reply bytes out. Called on the connection's thread, one message at a time
// per connection, from many connections at once. The bytes are valid only during the call and
// are wiped when it returns.
using WsHandler = std::function<std::string(std::string_view)>;

// Longest WebSocket message accepted; a longer one closes the connection with status 1009.
inline constexpr std::size_t kMaxMessageSize = std::size_t{64} << 20;

class Server {
 public:
  struct Options {
    // The API serves the user's own browser: loopback only.
    std::string address = "127.0.0.1";
    std::size_t maxMessageSize = kMaxMessageSize;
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
