#pragma once
// Test clients for the local API: a WebSocket client and a one-shot HTTP request, both with a
// bound on every wait so a broken server fails the test instead of hanging it. The WebSocket
// machinery is compiled once, in this rig, rather than in every test that talks to the API.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::apitest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds kWait{10};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WsReply {
    bool text = true;
    std::string data;
};

class WsTestClient {
  public:
    // Opens ws://127.0.0.1:port<target>; extra headers go into the upgrade request.
    explicit WsTestClient(std::uint16_t port, std::string target = "/ws", Headers headers = {});
    WsTestClient(WsTestClient&&) noexcept;
    WsTestClient& operator=(WsTestClient&&) noexcept;
    ~WsTestClient();

    // A send completes once the server has taken in nearly all of it: a large message needs a
    // wait that covers the server's reading.
    void SendText(std::string_view text, std::chrono::milliseconds wait = kWait);
    void SendBinary(std::string_view data, std::chrono::milliseconds wait = kWait);

    // The next message; throws when the read fails.
    WsReply Read(std::chrono::milliseconds wait = kWait);

    // The next message, or the read's error (a timeout gives timed_out).
    std::pair<std::optional<WsReply>, boost::system::error_code> TryRead(
        std::chrono::milliseconds wait = kWait);

    // Sends a text request and returns the reply's data.
    std::string Request(std::string_view json);

    // Sends a close frame with the code (or none when code is 0) and waits for the server's.
    void Close(std::uint16_t code);

    // Drops the TCP connection without a close frame.
    void Drop();

    // The stream itself, for a test that sets its options or reads its close reason; include
    // <boost/beast/websocket.hpp> to use it.
    websocket::stream<tcp::socket>& stream();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One HTTP/1.1 request to 127.0.0.1:port with "Connection: close".
http::response<http::string_body> HttpRequest(std::uint16_t port, http::verb method,
                                              std::string target, Headers headers = {});

}  // namespace tavro::apitest
