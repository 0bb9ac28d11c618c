/*
 * Runs a small HTTP server for client tests, over TLS unless plain, and provides gzip builders for
 * compressed bodies. The constructor binds an ephemeral port and starts an accept thread. Accept
 * gives each connection its own thread, which runs Session (handshake, then Serve). Serve reads
 * each request, records it through ReplyFor, passes Gather and the optional delay, then writes the
 * reply with Respond. All shared state in Impl is guarded by mu, and stopped wakes threads parked
 * in Gather or WaitOut. Stop, called by the destructor, sets stopping, shuts down every live
 * socket and joins every thread.
 */
#include "rigs/tls/https_stub.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <zlib.h>

#include "rigs/tls/server_tls.hpp"

namespace tavro::rig {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Blocking I/O with a thread per connection: the stub serves a few connections at a time, and
// synchronous Beast compiles in a fraction of the time of its asynchronous operations. Stopping
// shuts every socket down, which ends the reads and writes its threads block in.
struct HttpsStub::Impl {
    // Null when plain; Session checks it to choose TLS or raw TCP, and Url checks it to choose the
    // scheme.
    std::unique_ptr<asio::ssl::context> ssl;  // none: plain HTTP
    asio::io_context ioc{1};                  // owns the sockets; never run
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread acceptThread;

    mutable std::mutex mu;
    std::condition_variable stopped;  // wakes replies waiting out their delay or for others
    bool stopping = false;
    StubReply reply;
    std::function<StubReply(const RecordedRequest&)> handler;
    std::vector<RecordedRequest> requests;
    // Counts accepted connections; its value at accept time becomes that connection's number, so
    // the first is 1.
    int accepts = 0;
    int handshakes = 0;
    int resumed = 0;
    // Replies held back until `hold` requests wait (see HoldRepliesFor); a new generation lets
    // the waiting ones go.
    int hold = 0;
    // How many requests wait in the current generation; the arrival that brings it up to hold
    // resets it to 0.
    int held = 0;
    std::uint64_t generation = 0;
    struct Connection {
        // The socket's descriptor while its session runs, -1 afterwards; Stop shuts down only
        // entries still at 0 or above.
        int fd = -1;
        std::thread thread;
    };
    // A list, so a thread can keep a reference to its own Connection while Accept appends more.
    std::list<Connection> connections;

    StubReply ReplyFor(const RecordedRequest& req) {
        // The handler is copied under mu and called after the lock is released, so a handler that
        // calls Requests() or another locking member does not deadlock on the non-recursive mutex.
        // Every request is recorded before its reply is chosen.
        std::function<StubReply(const RecordedRequest&)> h;
        {
            std::lock_guard lock(mu);
            requests.push_back(req);
            if (!handler) return reply;
            h = handler;
        }
        return h(req);
    }

    // False when the stub stops before the delay is over.
    bool WaitOut(std::chrono::milliseconds delay) {
        std::unique_lock lock(mu);
        // wait_for with a predicate returns true when stopping became true, so the result is
        // negated: a delay that runs out in full gives true.
        return !stopped.wait_for(lock, delay, [this] { return stopping; });
    }

    // Waits until `hold` requests wait, when holding; false when the stub stops first.
    bool Gather() {
        std::unique_lock lock(mu);
        if (hold <= 0) return true;
        // Example with hold 3: the first two arrivals raise held to 1 and 2 and wait for the
        // generation to move. The third resets held, bumps generation and wakes both, and all
        // three go on together.
        if (++held < hold) {
            const std::uint64_t mine = generation;
            stopped.wait(lock, [&] { return stopping || generation != mine; });
            return !stopping;
        }
        held = 0;
        ++generation;
        lock.unlock();
        stopped.notify_all();
        return true;
    }

    // Writes the reply; false when the connection is to end.
    template <class Stream>
    static bool Respond(Stream& stream, const StubReply& r, unsigned version, bool keep_alive) {
        beast::error_code ec;
        // Caller headers go first; Content-Type defaults to application/json only when none of
        // them set it.
        const auto set_headers = [&](auto& res) {
            for (const auto& [k, v] : r.headers) res.set(k, v);
            if (res.find(http::field::content_type) == res.end())
                res.set(http::field::content_type, "application/json");
            res.keep_alive(keep_alive);
        };
        // Without repeats the body goes out whole, with Content-Length set by prepare_payload.
        if (r.repeats == 0) {
            http::response<http::string_body> res{static_cast<http::status>(r.status), version};
            set_headers(res);
            res.body() = r.body;
            res.prepare_payload();
            http::write(stream, res, ec);
            return !ec && res.keep_alive();
        }
        // Only the header goes through the serializer; the chunks are written by hand, so the
        // repeated copies of chunk never sit in memory together.
        http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
        set_headers(res);
        res.chunked(true);
        http::response_serializer<http::empty_body> sr{res};
        if (http::write_header(stream, sr, ec); ec) return false;
        // An empty chunk would read as the last chunk, so an empty body is left out.
        if (!r.body.empty()) {
            if (asio::write(stream, http::make_chunk(asio::buffer(r.body)), ec); ec) return false;
        }
        for (std::uint64_t i = 0; i < r.repeats; ++i) {
            if (asio::write(stream, http::make_chunk(asio::buffer(r.chunk)), ec); ec) return false;
        }
        asio::write(stream, http::make_chunk_last(), ec);
        // A write error on any chunk ends the connection, which is how a reader that stops ends
        // the stream.
        return !ec && keep_alive;
    }

    template <class Stream>
    void Serve(Stream& stream, int connection) {
        // The buffer lives across requests, so bytes of a pipelined next request that arrive with
        // this one are kept.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            beast::error_code ec;
            http::read(stream, buffer, req, ec);
            if (ec) break;
            RecordedRequest rr;
            rr.method = std::string(req.method_string());
            rr.target = std::string(req.target());
            for (const auto& f : req)
                rr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            rr.body = req.body();
            rr.connection = connection;
            StubReply r = ReplyFor(rr);
            // Gather comes before the delay, so a delay counts from the moment a held group is
            // released.
            if (!Gather()) break;
            if (r.delay.count() > 0 && !WaitOut(r.delay)) break;
            // The connection stays open only when the request allows keep-alive and the reply does
            // not ask to close.
            if (!Respond(stream, r, req.version(), req.keep_alive() && !r.close)) break;
        }
    }

    void Session(tcp::socket& socket, int connection) {
        beast::error_code ec;
        if (!ssl) {
            Serve(socket, connection);
        } else {
            asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
            // A failed handshake ends the session without counting in handshakes, though the
            // connection has already counted in accepts.
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (ec) return;
            {
                std::lock_guard lock(mu);
                ++handshakes;
                // SSL_session_reused gives 1 when this handshake resumed an earlier session.
                if (SSL_session_reused(stream.native_handle()) == 1) ++resumed;
            }
            Serve(stream, connection);
        }
        // Runs however serving ended, so the peer sees the connection close.
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    void Accept() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = acceptor.accept(ec);
            // The lock is taken after accept returns and stopping is checked under it, so a socket
            // accepted while Stop runs is dropped unserved instead of being added after Stop
            // walked the list.
            std::lock_guard lock(mu);
            if (stopping || ec) return;
            ++accepts;
            Connection& c = connections.emplace_back();
            // The descriptor is read before the socket moves into the thread; the moved socket
            // keeps the same descriptor.
            c.fd = socket.native_handle();
            // n is this connection's number, captured now because accepts keeps rising.
            c.thread = std::thread([this, &c, n = accepts, s = std::move(socket)]() mutable {
                Session(s, n);
                // Stop must not shut down a descriptor number that a later open reuses.
                std::lock_guard lock(mu);
                c.fd = -1;
            });
        }
    }

    void Stop() {
        {
            std::lock_guard lock(mu);
            stopping = true;
            // Shutting a socket down ends the accept, read or write that blocks on it; the
            // descriptors stay open until their owners close them.
            ::shutdown(acceptor.native_handle(), SHUT_RDWR);
            for (const Connection& c : connections) {
                if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
            }
        }
        // Wakes every thread waiting in WaitOut or Gather, so each sees stopping and gives up its
        // reply.
        stopped.notify_all();
        // The accept thread is joined first: once it has returned, connections no longer grows and
        // can be walked without mu.
        if (acceptThread.joinable()) acceptThread.join();
        for (Connection& c : connections) c.thread.join();
    }
};

namespace {

// Wraps a zlib stream set to gzip format (windowBits 16 + MAX_WBITS) at level 9, freed by the
// destructor. Copying is deleted because two copies would end the same stream.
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

    // Feeds all of in with the given flush mode and collects output in 64 KiB steps. It loops
    // while a step fills the buffer completely, since deflate may have more output than one buffer
    // takes.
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

// Appends v least significant byte first, as the gzip trailer stores CRC-32 and length: 0x01020304
// becomes 04 03 02 01.
void AppendLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// One Z_FINISH call over the whole text, so the result has header, data and trailer.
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
    // The first piece carries the gzip header, so the piece used for repeating comes from a second
    // run.
    const std::string piece = mebibytes > 1 ? d.Run(zeros, Z_FULL_FLUSH) : std::string();
    for (std::uint64_t i = 2; i < mebibytes; ++i) out += piece;
    std::string end = d.Run({}, Z_FINISH);
    end.resize(end.size() - 8);  // zlib's trailer counts only what it saw
    out += end;
    const uLong piece_crc =
        crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    // crc32(0, nullptr, 0) gives the starting value. crc32_combine then appends the CRC of one MiB
    // of zeros once per MiB, giving the CRC of the whole content without producing it.
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint64_t i = 0; i < mebibytes; ++i) {
        crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(zeros.size()));
    }
    AppendLe32(out, static_cast<std::uint32_t>(crc));
    // Gzip stores the length modulo 2^32, so the cast keeps only the low 32 bits: 4096 MiB gives
    // 0.
    AppendLe32(out, static_cast<std::uint32_t>(mebibytes << 20));
    return out;
}

// Binding port 0 makes the system pick a free port, which is read back from local_endpoint after
// bind.
HttpsStub::HttpsStub(HttpsStubOptions options) : impl_(std::make_unique<Impl>()) {
    if (!options.plain) impl_->ssl = MakeServerContext(options.identity, options.offer_resumption);
    tcp::endpoint ep(asio::ip::make_address(options.bind_address), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The thread gets the raw Impl pointer; the destructor stops and joins it before impl_ is
    // released.
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->Accept(); });
}

HttpsStub::~HttpsStub() {
    impl_->Stop();
}

std::uint16_t HttpsStub::port() const {
    return impl_->port;
}

// host is used as given, so a test can ask for a name such as localhost instead of the address.
std::string HttpsStub::Url(std::string_view path, std::string_view host) const {
    const char* scheme = impl_->ssl ? "https://" : "http://";
    return scheme + std::string(host) + ":" + std::to_string(impl_->port) + std::string(path);
}

void HttpsStub::SetReply(StubReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->reply = std::move(reply);
    // Clearing the handler makes the fixed reply apply, since ReplyFor prefers a handler whenever
    // one is set.
    impl_->handler = nullptr;
}

void HttpsStub::SetHandler(std::function<StubReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->mu);
    // The stored fixed reply stays, and applies again if a null handler is set later.
    impl_->handler = std::move(handler);
}

void HttpsStub::HoldRepliesFor(int count) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->hold = count;
        impl_->held = 0;
        // Bumping the generation releases requests still waiting under the previous hold, and held
        // restarts from 0. A count of 0 or less turns holding off in Gather.
        ++impl_->generation;
    }
    impl_->stopped.notify_all();
}

std::vector<RecordedRequest> HttpsStub::Requests() const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy taken under mu, so the caller can read it while sessions keep appending.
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
