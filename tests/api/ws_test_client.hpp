#pragma once
// Test clients for the local API: a WebSocket client and a one-shot HTTP request, both with a
// bound on every wait so a broken server fails the test instead of hanging it.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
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

// Runs one asynchronous operation on ioc for at most `wait`; false when it did not finish (the
// stream is then closed so the operation ends).
template <class Start, class Cancel>
bool runBounded(asio::io_context& ioc, Start start, Cancel cancel, std::chrono::milliseconds wait) {
    bool done = false;
    ioc.restart();
    start(done);
    ioc.run_for(wait);
    if (done) return true;
    cancel();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
    return false;
}

struct WsReply {
    bool text = true;
    std::string data;
};

class WsTestClient {
  public:
    // Opens ws://127.0.0.1:port<target>; extra headers go into the upgrade request.
    explicit WsTestClient(std::uint16_t port, std::string target = "/ws",
                          std::vector<std::pair<std::string, std::string>> headers = {})
        : ws_(ioc_) {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        boost::system::error_code ec;
        ws_.next_layer().connect(ep, ec);
        if (ec) throw std::runtime_error("connect: " + ec.message());
        ws_.read_message_max(std::size_t{1} << 30);
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [k, v] : headers) req.set(k, v);
        }));
        bound([&](bool& done) {
            ws_.async_handshake("127.0.0.1:" + std::to_string(port), target,
                                [&](boost::system::error_code e) {
                                    ec = e;
                                    done = true;
                                });
        });
        if (ec) throw std::runtime_error("handshake: " + ec.message());
    }

    // A send completes once the server has taken in nearly all of it: a large message needs a
    // wait that covers the server's reading.
    void SendText(std::string_view text, std::chrono::milliseconds wait = kWait) {
        write(text, true, wait);
    }
    void SendBinary(std::string_view data, std::chrono::milliseconds wait = kWait) {
        write(data, false, wait);
    }

    // The next message; throws when the read fails.
    WsReply Read(std::chrono::milliseconds wait = kWait) {
        auto r = TryRead(wait);
        if (!r.first) throw std::runtime_error("read: " + r.second.message());
        return std::move(*r.first);
    }

    // The next message, or the read's error (a timeout gives operation_aborted / timed_out).
    std::pair<std::optional<WsReply>, boost::system::error_code> TryRead(
        std::chrono::milliseconds wait = kWait) {
        beast::flat_buffer buf;
        boost::system::error_code ec;
        const bool finished = bound(
            [&](bool& done) {
                ws_.async_read(buf, [&](boost::system::error_code e, std::size_t) {
                    ec = e;
                    done = true;
                });
            },
            wait);
        if (!finished) return {std::nullopt, asio::error::timed_out};
        if (ec) return {std::nullopt, ec};
        return {WsReply{ws_.got_text(), beast::buffers_to_string(buf.data())}, {}};
    }

    // Sends a text request and returns the reply's data.
    std::string Request(std::string_view json) {
        SendText(json);
        return Read().data;
    }

    // Sends a close frame with the code (or none when code is 0) and waits for the server's.
    void Close(std::uint16_t code) {
        boost::system::error_code ec;
        websocket::close_reason reason;
        if (code != 0) reason.code = code;
        bound([&](bool& done) {
            ws_.async_close(reason, [&](boost::system::error_code e) {
                ec = e;
                done = true;
            });
        });
    }

    // Drops the TCP connection without a close frame.
    void Drop() {
        boost::system::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }

    websocket::stream<tcp::socket>& stream() { return ws_; }

  private:
    void write(std::string_view data, bool text, std::chrono::milliseconds wait) {
        ws_.text(text);
        boost::system::error_code ec;
        const bool finished = bound(
            [&](bool& done) {
                ws_.async_write(asio::buffer(data), [&](boost::system::error_code e, std::size_t) {
                    ec = e;
                    done = true;
                });
            },
            wait);
        if (!finished || ec)
            throw std::runtime_error("write: " +
                                     (finished ? ec.message() : std::string("timed out")));
    }

    template <class Start>
    bool bound(Start start, std::chrono::milliseconds wait = kWait) {
        return runBounded(
            ioc_, start,
            [this] {
                boost::system::error_code ignored;
                ws_.next_layer().close(ignored);
            },
            wait);
    }

    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
};

// One HTTP/1.1 request to 127.0.0.1:port with "Connection: close".
inline http::response<http::string_body> HttpRequest(
    std::uint16_t port, http::verb method, std::string target,
    std::vector<std::pair<std::string, std::string>> headers = {}) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) throw std::runtime_error("connect: " + ec.message());
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.prepare_payload();
    http::response<http::string_body> res;
    beast::flat_buffer buf;
    const bool finished = runBounded(
        ioc,
        [&](bool& done) {
            http::async_write(socket, req, [&](boost::system::error_code e, std::size_t) {
                if (e) {
                    ec = e;
                    done = true;
                    return;
                }
                http::async_read(socket, buf, res, [&](boost::system::error_code e2, std::size_t) {
                    ec = e2;
                    done = true;
                });
            });
        },
        [&] {
            boost::system::error_code ignored;
            socket.close(ignored);
        },
        kWait);
    if (!finished) throw std::runtime_error("http: timed out");
    if (ec) throw std::runtime_error("http: " + ec.message());
    return res;
}

}  // namespace tavro::apitest
