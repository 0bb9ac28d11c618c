/*
 * Implements the WebSocket test client and the one-shot HTTP request, each on its own io_context,
 * and drives every asynchronous step with runBounded so no wait outlasts its bound. Impl owns the
 * context and the stream. The constructor connects synchronously and then runs the handshake
 * bounded. Every later send, read and close goes through Impl::bound, which on a timeout closes
 * the TCP socket under the stream to end the pending operation. Each call restarts and runs the
 * shared context itself, on the caller's thread.
 */
#include "rigs/api/ws_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace tavro::apitest {
namespace {

// Runs one asynchronous operation on ioc for at most `wait`; false when it did not finish (the
// stream is then closed so the operation ends).
template <class Start, class Cancel>
bool runBounded(asio::io_context& ioc, Start start, Cancel cancel, std::chrono::milliseconds wait) {
    bool done = false;
    // A context whose last run_for ran out of work stays stopped, and run_for on a stopped context
    // returns at once, so it is restarted before each operation.
    ioc.restart();
    start(done);
    ioc.run_for(wait);
    if (done) return true;
    // Closing the socket makes the pending operation complete with an error. The second run,
    // capped at two seconds, lets that aborted handler run now, while the caller's locals it
    // writes through still exist, rather than during a later call.
    cancel();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
    return false;
}

}  // namespace

// The stream is built from ioc, so ioc must be declared first: members are constructed in
// declaration order.
struct WsTestClient::Impl {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};

    template <class Start>
    bool bound(Start start, std::chrono::milliseconds wait = kWait) {
        return runBounded(
            ioc, start,
            [this] {
                boost::system::error_code ignored;
                ws.next_layer().close(ignored);
            },
            wait);
    }

    void write(std::string_view data, bool text, std::chrono::milliseconds wait) {
        // The text flag is a stream setting that applies to the next write, so it is set on every
        // call; otherwise a binary send would leave later text sends marked binary.
        ws.text(text);
        boost::system::error_code ec;
        const bool finished = bound(
            [&](bool& done) {
                ws.async_write(asio::buffer(data), [&](boost::system::error_code e, std::size_t) {
                    ec = e;
                    done = true;
                });
            },
            wait);
        // A timeout and a failed write both throw, and the message tells them apart, for example
        // "write: timed out".
        if (!finished || ec)
            throw std::runtime_error("write: " +
                                     (finished ? ec.message() : std::string("timed out")));
    }
};

WsTestClient::WsTestClient(std::uint16_t port, std::string target, Headers headers)
    : impl_(std::make_unique<Impl>()) {
    auto& ws = impl_->ws;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    boost::system::error_code ec;
    // The connect is synchronous and not bounded by kWait.
    ws.next_layer().connect(ep, ec);
    if (ec) throw std::runtime_error("connect: " + ec.message());
    // Raises the incoming message limit to 1 GiB (1 << 30 bytes) so tests can read very large
    // replies.
    ws.read_message_max(std::size_t{1} << 30);
    // The headers are copied into the decorator, which sets each pair on the upgrade request.
    // Since set replaces a field of the same name, a later duplicate key wins.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    impl_->bound([&](bool& done) {
        ws.async_handshake("127.0.0.1:" + std::to_string(port), target,
                           [&](boost::system::error_code e) {
                               ec = e;
                               done = true;
                           });
    });
    if (ec) throw std::runtime_error("handshake: " + ec.message());
}

// These are defaulted here, where Impl is complete, because unique_ptr<Impl> needs the full type
// to destroy it.
WsTestClient::WsTestClient(WsTestClient&&) noexcept = default;
WsTestClient& WsTestClient::operator=(WsTestClient&&) noexcept = default;
WsTestClient::~WsTestClient() = default;

void WsTestClient::SendText(std::string_view text, std::chrono::milliseconds wait) {
    impl_->write(text, true, wait);
}

void WsTestClient::SendBinary(std::string_view data, std::chrono::milliseconds wait) {
    impl_->write(data, false, wait);
}

WsReply WsTestClient::Read(std::chrono::milliseconds wait) {
    auto r = TryRead(wait);
    if (!r.first) throw std::runtime_error("read: " + r.second.message());
    return std::move(*r.first);
}

std::pair<std::optional<WsReply>, boost::system::error_code> WsTestClient::TryRead(
    std::chrono::milliseconds wait) {
    // A fresh buffer for each read, so each reply holds exactly one whole message.
    beast::flat_buffer buf;
    boost::system::error_code ec;
    const bool finished = impl_->bound(
        [&](bool& done) {
            impl_->ws.async_read(buf, [&](boost::system::error_code e, std::size_t) {
                ec = e;
                done = true;
            });
        },
        wait);
    if (!finished) return {std::nullopt, asio::error::timed_out};
    if (ec) return {std::nullopt, ec};
    // got_text reports whether the message just read was text, so a binary reply comes back with
    // text set to false.
    return {WsReply{impl_->ws.got_text(), beast::buffers_to_string(buf.data())}, {}};
}

// Takes the next incoming message to be the reply to this request.
std::string WsTestClient::Request(std::string_view json) {
    SendText(json);
    return Read().data;
}

void WsTestClient::Close(std::uint16_t code) {
    boost::system::error_code ec;
    websocket::close_reason reason;
    // A code of 0 leaves the reason empty, so the close frame carries no status code.
    if (code != 0) reason.code = code;
    // Neither an error nor a timeout from the close is reported to the caller.
    impl_->bound([&](bool& done) {
        impl_->ws.async_close(reason, [&](boost::system::error_code e) {
            ec = e;
            done = true;
        });
    });
}

// Shuts down and closes the raw socket without the WebSocket closing handshake. Errors are
// discarded, so a second Drop does not throw.
void WsTestClient::Drop() {
    boost::system::error_code ec;
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    impl_->ws.next_layer().close(ec);
}

websocket::stream<tcp::socket>& WsTestClient::stream() {
    return impl_->ws;
}

http::response<http::string_body> HttpRequest(std::uint16_t port, http::verb method,
                                              std::string target, Headers headers) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) throw std::runtime_error("connect: " + ec.message());
    // Beast encodes HTTP/1.1 as the version number 11.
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
            // The read starts from the write's handler, so the whole request is sent before the
            // response is read. A write error ends the exchange without reading.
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
