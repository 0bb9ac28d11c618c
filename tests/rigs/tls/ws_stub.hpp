#pragma once
// A WebSocket server standing in for the signing server (plain or TLS with the test CA), on an
// ephemeral port. It records every message and ping it receives and every upgrade request, and
// the test can make it send messages, close with a chosen code, drop the TCP connections, stop
// listening (connections are refused) and listen again on the same port. Stops with its
// destructor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rigs/tls/recorded_request.hpp"
#include "rigs/tls/test_pki.hpp"

namespace tavro::rig {

struct WsStubOptions {
    bool tls = false;
    ServerIdentity identity;  // used when tls
    std::string bind_address = "127.0.0.1";
    bool echo = false;           // answer each data message with a copy of it
    bool silent = false;         // accept TCP connections and never say anything
    unsigned reject_status = 0;  // answer every upgrade request with this HTTP status instead
    bool never_read = false;     // upgrade, then read nothing: the client's writes back up
};

struct WsRecord {
    int connection = 0;  // 1 for the first upgraded connection, and so on
    bool text = true;
    std::string data;
};

class WsStub {
  public:
    explicit WsStub(WsStubOptions options);
    ~WsStub();
    WsStub(const WsStub&) = delete;
    WsStub& operator=(const WsStub&) = delete;

    std::uint16_t port() const;
    // "ws://" or "wss://", host, port, path.
    std::string Url(std::string_view path = "/ws", std::string_view host = "127.0.0.1") const;

    std::vector<WsRecord> Messages() const;
    std::vector<std::string> Pings() const;  // ping payloads, all connections
    std::size_t Pongs() const;               // pongs, all connections
    std::vector<RecordedRequest> Upgrades() const;
    int Accepts() const;          // TCP connections
    int Connections() const;      // upgraded connections, ever
    int OpenConnections() const;  // upgraded and still open

    // Bounded waits; true when the count was reached in time.
    bool WaitForMessages(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool WaitForPings(std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool WaitForPongs(std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool WaitForConnections(int n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // To the newest open connection; false when none is open.
    bool Send(std::string text);
    bool SendBinary(std::string data);
    // A ping to the newest open connection; false when none is open. A client answers it only
    // while a read of its own is pending, so its pong shows that the client is reading.
    bool Ping();
    // A close frame with this code on every open connection.
    void CloseAll(std::uint16_t code, std::string reason = {});
    // Closes every open TCP connection without a close frame.
    void DropAll();
    // Closes the listening socket: new connections are refused until Listen.
    void StopListening();
    // Listens again on the same port.
    void Listen();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::rig
