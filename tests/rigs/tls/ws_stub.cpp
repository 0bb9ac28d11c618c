/*
 * Runs a WebSocket server for tests on its own I/O thread. Each accepted TCP socket becomes a
 * Session (plain or TLS) that reads one HTTP upgrade request and then either refuses it or accepts
 * it. An accepted session reads messages in a loop and writes queued frames one at a time.
 * Sessions record what they see in Impl under one mutex and notify a condition variable, so test
 * threads can take snapshots or wait for counts. Public methods that touch sessions or sockets
 * hand their work to io.Call, and the destructor closes the acceptor and every connection before
 * stopping the thread.
 */
#include "rigs/tls/ws_stub.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "rigs/tls/io_thread.hpp"
#include "rigs/tls/server_tls.hpp"

namespace tavro::rig {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Lets Impl hold plain and TLS sessions in one vector and reach them through the same calls.
struct SessionBase {
    virtual ~SessionBase() = default;
    virtual void Send(bool text, std::string data) = 0;
    virtual void Close(std::uint16_t code, std::string reason) = 0;
    virtual void Ping() = 0;
    virtual void Drop() = 0;
    // Set true once the upgrade is accepted and false when a read fails.
    bool open = false;  // I/O thread only
};

}  // namespace

// Holds the shared state: recorded results and counters guarded by mu, and the I/O objects used
// only on the I/O thread.
struct WsStub::Impl {
    WsStubOptions options;
    std::unique_ptr<asio::ssl::context> ssl;
    std::uint16_t port = 0;

    // Guards messages, pings, pongs, upgrades and the three counters; mutable so const getters and
    // WaitFor can lock it.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<WsRecord> messages;
    std::vector<std::string> pings;
    std::size_t pongs = 0;
    std::vector<RecordedRequest> upgrades;
    int accepts = 0;
    int connections = 0;
    // Raised in Accepted and lowered in GotMessage when a read fails, so it counts sessions whose
    // read loop is still running.
    int open_connections = 0;

    IoThread io;
    // Destroyed before the I/O context (declared after it).
    tcp::acceptor acceptor{io.ioc()};
    std::vector<std::shared_ptr<SessionBase>> sessions;  // I/O thread only
    // Sockets accepted in silent mode are kept here so they stay open without being read; DropAll
    // and the destructor close them.
    std::vector<std::shared_ptr<tcp::socket>> held;      // silent mode

    // Every change to recorded state goes through here so that waiters in WaitFor wake; the notify
    // comes after the lock is released.
    template <class F>
    void Update(F f) {
        {
            std::lock_guard lock(mu);
            f();
        }
        cv.notify_all();
    }

    // Returns pred's value when the wait ends, so false means the timeout passed before pred held.
    template <class Pred>
    bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, pred);
    }

    // port is 0 on the first call, so the system picks one, and the chosen port is stored; Listen
    // later binds that same stored port. reuse_address lets that rebind succeed while old
    // connections linger.
    void StartListening() {
        tcp::endpoint ep(asio::ip::make_address(options.bind_address), port);
        acceptor.open(ep.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        Accept();
    }

    void Accept();
};

namespace {

// One upgraded connection, its steps chained by callbacks (plain TCP or TLS). permessage-deflate
// is never offered, so the stream is compiled without it.
template <class Next>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Next>> {
  public:
    // Any Next other than a bare tcp::socket is treated as a TLS stream, and Start runs the TLS
    // handshake before reading the request.
    static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

    // The arguments go to the websocket stream: the socket alone for plain TCP, or the socket and
    // the ssl context for TLS.
    template <class... Args>
    Session(WsStub::Impl* impl, Args&&... args) : impl_(impl), ws_(std::forward<Args>(args)...) {}

    // On a failed handshake or read nothing further is queued, and the session is not yet in
    // sessions, so it ends when the last handler holding self is gone.
    void Start() {
        auto self = this->shared_from_this();
        if constexpr (kTls) {
            ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
                if (!ec) self->ReadUpgrade();
            });
        } else {
            ReadUpgrade();
        }
    }

    void Send(bool text, std::string data) override {
        Enqueue({Out::Kind::Data, text, std::move(data), 0});
    }
    void Close(std::uint16_t code, std::string reason) override {
        Enqueue({Out::Kind::Close, true, std::move(reason), code});
    }
    void Ping() override { Enqueue({Out::Kind::Ping, true, {}, 0}); }
    // Closes the TCP socket under TLS and WebSocket without a close frame, ignoring errors; the
    // pending read then fails, and GotMessage removes the session.
    void Drop() override {
        error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close(ec);
        queue_.clear();
    }

  private:
    // Reads the request on next_layer (the raw or TLS stream) into buffer_ before any WebSocket
    // framing.
    void ReadUpgrade() {
        http::async_read(ws_.next_layer(), buffer_, req_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (!ec) self->Upgrade();
                         });
    }

    // Every upgrade request is recorded, including the ones that are refused below.
    void Upgrade() {
        WsStub::Impl* impl = impl_;
        RecordedRequest rr;
        rr.method = std::string(req_.method_string());
        rr.target = std::string(req_.target());
        for (const auto& f : req_)
            rr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        impl->Update([&] { impl->upgrades.push_back(rr); });

        // A nonzero reject_status wins even for a valid upgrade (403 stays 403); with 0, a request
        // that is not an upgrade, such as a plain GET, gets 426.
        unsigned refuse = impl->options.reject_status;
        if (refuse == 0 && !websocket::is_upgrade(req_)) refuse = 426;
        if (refuse != 0) {
            // The response is held in a member because async_write needs it until the write
            // completes. No read follows, so the session ends after the write.
            refusal_ = std::make_unique<http::response<http::string_body>>(
                static_cast<http::status>(refuse), req_.version());
            refusal_->body() = "refused";
            refusal_->keep_alive(false);
            refusal_->prepare_payload();
            http::async_write(ws_.next_layer(), *refusal_,
                              [self = this->shared_from_this()](error_code, std::size_t) {});
            return;
        }

        // With a 5 s handshake limit, no idle timeout and no automatic pings, only a test's Ping
        // sends pings and an idle client is never dropped.
        websocket::stream_base::timeout opt{};
        opt.handshake_timeout = std::chrono::seconds(5);
        opt.idle_timeout = websocket::stream_base::none();
        opt.keep_alive_pings = false;
        ws_.set_option(opt);
        ws_.read_message_max(64 * 1024 * 1024);
        // Runs for control frames read from the client; it records ping payloads and counts pongs
        // in Impl, capturing impl rather than the session.
        ws_.control_callback([impl](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping)
                impl->Update([&] { impl->pings.emplace_back(payload); });
            if (kind == websocket::frame_type::pong) impl->Update([&] { ++impl->pongs; });
        });
        // Accepts with the request already read, so the stream does not read the handshake again.
        ws_.async_accept(req_, [self = this->shared_from_this()](error_code ec) {
            if (!ec) self->Accepted();
        });
    }

    void Accepted() {
        WsStub::Impl* impl = impl_;
        impl->Update([&] {
            // Numbers connections from 1 under the lock, so a WsRecord's connection matches
            // Connections() at the time of the upgrade.
            id_ = ++impl->connections;
            ++impl->open_connections;
        });
        open = true;
        // Appended last, so sessions.back() is the newest open connection that Send, SendBinary
        // and Ping target.
        impl->sessions.push_back(this->shared_from_this());

        if (impl->options.never_read) {
            // Until the stub goes away (its I/O thread stops with this wait pending).
            wait_ = std::make_unique<asio::steady_timer>(ws_.get_executor(), std::chrono::hours(1));
            wait_->async_wait([self = this->shared_from_this()](error_code) { self->ReadNext(); });
            return;
        }
        ReadNext();
    }

    // Cleared because async_read appends to the buffer.
    void ReadNext() {
        msg_.clear();
        ws_.async_read(msg_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->GotMessage(ec);
        });
    }

    // Any read error, including a close from the client or a Drop, ends the session: it leaves
    // sessions and open_connections. Handlers that are still pending keep it alive through their
    // own self.
    void GotMessage(error_code ec) {
        WsStub::Impl* impl = impl_;
        if (ec) {
            open = false;
            impl->Update([&] { --impl->open_connections; });
            std::erase(impl->sessions,
                       std::static_pointer_cast<SessionBase>(this->shared_from_this()));
            return;
        }
        WsRecord record{id_, ws_.got_text(), beast::buffers_to_string(msg_.data())};
        // Recorded before the echo goes out, so a client that read the echo finds the record.
        impl->Update([&] { impl->messages.push_back(record); });
        // record.data is moved only after the copy into messages, so the recorded text stays
        // intact.
        if (impl->options.echo) Send(record.text, std::move(record.data));
        ReadNext();
    }

    // One outgoing frame: text applies only to Data and code only to Close; for Close, data
    // carries the reason.
    struct Out {
        enum class Kind { Data, Close, Ping } kind;
        bool text;
        std::string data;
        std::uint16_t code;
    };

    // The stream allows one write at a time, so a write starts here only when none is in flight.
    void Enqueue(Out out) {
        queue_.push_back(std::move(out));
        if (!writing_) WriteNext();
    }

    // The frame moves into current_ so its buffer outlives async_write, and writing_ stays true
    // until the queue runs dry.
    void WriteNext() {
        if (queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        current_ = std::move(queue_.front());
        queue_.pop_front();
        auto self = this->shared_from_this();
        if (current_.kind == Out::Kind::Data) {
            ws_.text(current_.text);
            ws_.async_write(asio::buffer(current_.data), [self](error_code ec, std::size_t) {
                // After a failed write the rest of the queue is dropped rather than tried on a
                // broken stream.
                if (ec) self->queue_.clear();
                self->WriteNext();
            });
        } else if (current_.kind == Out::Kind::Ping) {
            ws_.async_ping({}, [self](error_code ec) {
                if (ec) self->queue_.clear();
                self->WriteNext();
            });
        } else {
            websocket::close_reason reason(static_cast<websocket::close_code>(current_.code),
                                           current_.data);
            // After a close, the queue is dropped whatever the result, so nothing is sent after
            // the close frame.
            ws_.async_close(reason, [self](error_code) {
                self->queue_.clear();
                self->WriteNext();
            });
        }
    }

    WsStub::Impl* impl_;
    websocket::stream<Next, false> ws_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
    std::unique_ptr<http::response<http::string_body>> refusal_;
    std::unique_ptr<asio::steady_timer> wait_;
    beast::flat_buffer msg_;
    int id_ = 0;
    std::deque<Out> queue_;
    Out current_{};
    bool writing_ = false;
};

}  // namespace

// Re-arms itself after each connection. When the acceptor is closed (StopListening or the
// destructor), the pending accept fails and the loop stops until StartListening calls Accept
// again.
void WsStub::Impl::Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec) return;
        Update([&] { ++accepts; });
        // Silent sockets are counted in Accepts only and are never read or written.
        if (options.silent) {
            held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        } else if (options.tls) {
            std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(this, std::move(socket), *ssl)
                ->Start();
        } else {
            std::make_shared<Session<tcp::socket>>(this, std::move(socket))->Start();
        }
        Accept();
    });
}

WsStub::WsStub(WsStubOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // The TLS context is built from identity only when tls is set; a plain stub never reads
    // identity.
    if (impl_->options.tls) impl_->ssl = MakeServerContext(impl_->options.identity);
    Impl* impl = impl_.get();
    // Because io.Call returns the lambda's result (as Send shows), it waits, so port is set when
    // the constructor returns.
    impl_->io.Call([impl] { impl->StartListening(); });
}

// Closing the acceptor and every socket first makes the pending handlers fail before the thread
// stops.
WsStub::~WsStub() {
    Impl* impl = impl_.get();
    impl_->io.Call([impl] {
        error_code ec;
        impl->acceptor.close(ec);
        for (auto& s : impl->sessions) s->Drop();
        for (auto& h : impl->held) h->close(ec);
    });
    impl_->io.Stop();
}

std::uint16_t WsStub::port() const {
    return impl_->port;
}

std::string WsStub::Url(std::string_view path, std::string_view host) const {
    return std::string(impl_->options.tls ? "wss://" : "ws://") + std::string(host) + ":" +
           std::to_string(impl_->port) + std::string(path);
}

// Returns a copy taken under the lock, so the caller can use it while sessions keep recording.
std::vector<WsRecord> WsStub::Messages() const {
    std::lock_guard lock(impl_->mu);
    return impl_->messages;
}

std::vector<std::string> WsStub::Pings() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pings;
}

std::vector<RecordedRequest> WsStub::Upgrades() const {
    std::lock_guard lock(impl_->mu);
    return impl_->upgrades;
}

int WsStub::Accepts() const {
    std::lock_guard lock(impl_->mu);
    return impl_->accepts;
}

int WsStub::Connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connections;
}

int WsStub::OpenConnections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->open_connections;
}

bool WsStub::WaitForMessages(std::size_t n, std::chrono::milliseconds timeout) const {
    return impl_->WaitFor(timeout, [&] { return impl_->messages.size() >= n; });
}

bool WsStub::WaitForPings(std::size_t n, std::chrono::milliseconds timeout) const {
    return impl_->WaitFor(timeout, [&] { return impl_->pings.size() >= n; });
}

std::size_t WsStub::Pongs() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pongs;
}

bool WsStub::WaitForPongs(std::size_t n, std::chrono::milliseconds timeout) const {
    return impl_->WaitFor(timeout, [&] { return impl_->pongs >= n; });
}

bool WsStub::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
    return impl_->WaitFor(timeout, [&] { return impl_->connections >= n; });
}

// text is captured by reference, which holds only because io.Call waits for the lambda.
bool WsStub::Send(std::string text) {
    Impl* impl = impl_.get();
    return impl_->io.Call([impl, &text] {
        if (impl->sessions.empty()) return false;
        impl->sessions.back()->Send(true, std::move(text));
        return true;
    });
}

bool WsStub::Ping() {
    Impl* impl = impl_.get();
    return impl_->io.Call([impl] {
        if (impl->sessions.empty()) return false;
        impl->sessions.back()->Ping();
        return true;
    });
}

bool WsStub::SendBinary(std::string data) {
    Impl* impl = impl_.get();
    return impl_->io.Call([impl, &data] {
        if (impl->sessions.empty()) return false;
        impl->sessions.back()->Send(false, std::move(data));
        return true;
    });
}

// Each session gets its own copy of reason, since Close takes the string by value.
void WsStub::CloseAll(std::uint16_t code, std::string reason) {
    Impl* impl = impl_.get();
    impl_->io.Call([impl, code, &reason] {
        for (auto& s : impl->sessions) s->Close(code, reason);
    });
}

void WsStub::DropAll() {
    Impl* impl = impl_.get();
    impl_->io.Call([impl] {
        for (auto& s : impl->sessions) s->Drop();
        error_code ec;
        for (auto& h : impl->held) h->close(ec);
        // held is emptied here, but sessions are not; each one leaves sessions when its failed
        // read reaches GotMessage.
        impl->held.clear();
    });
}

// port keeps its value, so Listen binds the same number again.
void WsStub::StopListening() {
    Impl* impl = impl_.get();
    impl_->io.Call([impl] {
        error_code ec;
        impl->acceptor.close(ec);
    });
}

void WsStub::Listen() {
    Impl* impl = impl_.get();
    impl_->io.Call([impl] {
        // Rebinds only when the acceptor is closed, so a second Listen does not start a second
        // accept loop.
        if (!impl->acceptor.is_open()) impl->StartListening();
    });
}

}  // namespace tavro::rig
