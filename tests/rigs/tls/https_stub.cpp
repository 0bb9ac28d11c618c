#include "rigs/tls/https_stub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <stdexcept>

#include <zlib.h>

#include "rigs/tls/io_thread.hpp"
#include "rigs/tls/server_tls.hpp"

namespace tavro::rig {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpsStub::Impl {
    std::unique_ptr<asio::ssl::context> ssl;  // none: plain HTTP
    IoThread io;
    tcp::acceptor acceptor{io.ioc()};
    std::uint16_t port = 0;

    mutable std::mutex mu;
    StubReply reply;
    std::function<StubReply(const RecordedRequest&)> handler;
    std::vector<RecordedRequest> requests;
    int accepts = 0;
    int handshakes = 0;
    int resumed = 0;

    // The I/O thread's own: replies held back until `hold` requests wait (see HoldRepliesFor).
    int hold = 0;
    int held = 0;
    asio::steady_timer release{io.ioc(), asio::steady_timer::time_point::max()};

    asio::awaitable<void> Gather() {
        if (++held < hold) {
            co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        held = 0;
        release.expires_at(asio::steady_timer::time_point::max());  // wakes the ones waiting
    }

    StubReply ReplyFor(const RecordedRequest& req) {
        std::function<StubReply(const RecordedRequest&)> h;
        {
            std::lock_guard lock(mu);
            requests.push_back(req);
            if (!handler) return reply;
            h = handler;
        }
        return h(req);
    }

    // Writes the reply; false when the connection is to end.
    template <class Stream>
    static asio::awaitable<bool> Respond(Stream& stream, const StubReply& r, unsigned version,
                                         bool keep_alive) {
        auto token = asio::as_tuple(asio::use_awaitable);
        const auto set_headers = [&](auto& res) {
            for (const auto& [k, v] : r.headers) res.set(k, v);
            if (res.find(http::field::content_type) == res.end())
                res.set(http::field::content_type, "application/json");
            res.keep_alive(keep_alive);
        };
        if (r.repeats == 0) {
            http::response<http::string_body> res{static_cast<http::status>(r.status), version};
            set_headers(res);
            res.body() = r.body;
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, res, token);
            co_return !wec && res.keep_alive();
        }
        http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
        set_headers(res);
        res.chunked(true);
        http::response_serializer<http::empty_body> sr{res};
        if (auto [ec, n] = co_await http::async_write_header(stream, sr, token); ec)
            co_return false;
        if (!r.body.empty()) {
            if (auto [ec, n] = co_await asio::async_write(
                    stream, http::make_chunk(asio::buffer(r.body)), token);
                ec) {
                co_return false;
            }
        }
        for (std::uint64_t i = 0; i < r.repeats; ++i) {
            if (auto [ec, n] = co_await asio::async_write(
                    stream, http::make_chunk(asio::buffer(r.chunk)), token);
                ec) {
                co_return false;
            }
        }
        auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), token);
        co_return !ec && keep_alive;
    }

    template <class Stream>
    static asio::awaitable<void> Serve(Impl* self, Stream& stream) {
        auto token = asio::as_tuple(asio::use_awaitable);
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            auto [rec, rn] = co_await http::async_read(stream, buffer, req, token);
            if (rec) break;
            RecordedRequest rr;
            rr.method = std::string(req.method_string());
            rr.target = std::string(req.target());
            for (const auto& f : req)
                rr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            rr.body = req.body();
            StubReply r = self->ReplyFor(rr);
            if (self->hold > 0) co_await self->Gather();
            if (r.delay.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                timer.expires_after(r.delay);
                co_await timer.async_wait(token);
            }
            if (!co_await Respond(stream, r, req.version(), req.keep_alive() && !r.close)) break;
        }
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    static asio::awaitable<void> Session(Impl* self, tcp::socket socket) {
        if (!self->ssl) {
            beast::tcp_stream stream(std::move(socket));
            co_await Serve(self, stream);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *self->ssl);
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                     asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        {
            std::lock_guard lock(self->mu);
            ++self->handshakes;
            if (SSL_session_reused(stream.native_handle()) == 1) ++self->resumed;
        }
        co_await Serve(self, stream);
    }

    static asio::awaitable<void> Accept(Impl* self) {
        for (;;) {
            auto [ec, socket] =
                co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            {
                std::lock_guard lock(self->mu);
                ++self->accepts;
            }
            asio::co_spawn(self->io.ioc(), Session(self, std::move(socket)), asio::detached);
        }
    }
};

namespace {

class Deflater {
  public:
    Deflater() {
        if (deflateInit2(&z_, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2 failed");
        }
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    std::string Run(std::string_view in, int flush) {
        std::string out;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        char buf[1 << 16];
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            if (deflate(&z_, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            out.append(buf, sizeof buf - z_.avail_out);
        } while (z_.avail_out == 0);
        return out;
    }

  private:
    z_stream z_{};
};

void AppendLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string Gzip(std::string_view text) {
    Deflater d;
    return d.Run(text, Z_FINISH);
}

std::string GzipOfZeros(std::uint64_t mebibytes) {
    // After a full flush the compressor starts afresh on a byte boundary, so one MiB of zeros
    // compresses to the same piece every time and the pieces can simply be repeated.
    const std::string zeros(1u << 20, '\0');
    Deflater d;
    std::string out = d.Run(zeros, Z_FULL_FLUSH);  // the gzip header and the first piece
    const std::string piece = mebibytes > 1 ? d.Run(zeros, Z_FULL_FLUSH) : std::string();
    for (std::uint64_t i = 2; i < mebibytes; ++i) out += piece;
    std::string end = d.Run({}, Z_FINISH);
    end.resize(end.size() - 8);  // zlib's trailer counts only what it saw
    out += end;
    const uLong piece_crc =
        crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint64_t i = 0; i < mebibytes; ++i) {
        crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(zeros.size()));
    }
    AppendLe32(out, static_cast<std::uint32_t>(crc));
    AppendLe32(out, static_cast<std::uint32_t>(mebibytes << 20));
    return out;
}

HttpsStub::HttpsStub(HttpsStubOptions options) : impl_(std::make_unique<Impl>()) {
    if (!options.plain) impl_->ssl = MakeServerContext(options.identity, options.offer_resumption);
    tcp::endpoint ep(asio::ip::make_address(options.bind_address), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    Impl* impl = impl_.get();
    impl_->io.Call([impl] { asio::co_spawn(impl->io.ioc(), Impl::Accept(impl), asio::detached); });
}

HttpsStub::~HttpsStub() {
    Impl* impl = impl_.get();
    impl_->io.Call([impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    // Sessions still open are dropped with the I/O context, which goes after the acceptor.
    impl_->io.Stop();
}

std::uint16_t HttpsStub::port() const {
    return impl_->port;
}

std::string HttpsStub::Url(std::string_view path, std::string_view host) const {
    const char* scheme = impl_->ssl ? "https://" : "http://";
    return scheme + std::string(host) + ":" + std::to_string(impl_->port) + std::string(path);
}

void HttpsStub::SetReply(StubReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->reply = std::move(reply);
    impl_->handler = nullptr;
}

void HttpsStub::SetHandler(std::function<StubReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
}

void HttpsStub::HoldRepliesFor(int count) {
    Impl* impl = impl_.get();
    impl_->io.Call([impl, count] {
        impl->hold = count;
        impl->held = 0;
        impl->release.expires_at(asio::steady_timer::time_point::max());
    });
}

std::vector<RecordedRequest> HttpsStub::Requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

int HttpsStub::Accepts() const {
    std::lock_guard lock(impl_->mu);
    return impl_->accepts;
}

int HttpsStub::Handshakes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->handshakes;
}

int HttpsStub::Resumed() const {
    std::lock_guard lock(impl_->mu);
    return impl_->resumed;
}

}  // namespace tavro::rig
