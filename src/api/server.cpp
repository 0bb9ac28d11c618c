#include "api/server.hpp"

#include <execinfo.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api/message_budget.hpp"
#include "api/peer_watch.hpp"
#include "log/log.hpp"
#include "model/json_codec.hpp"
#include "util/secret.hpp"

namespace tavro::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// First block of a connection's message buffer; it doubles from there as a message grows.
constexpr std::size_t kFirstBlock = 4096;
// Connections being turned away at once; further ones are closed without an answer.
constexpr std::size_t kMaxRefusals = 64;
// Header bytes read of a connection that is turned away.
constexpr std::size_t kRefusalHeaderLimit = 8192;

// Allocator of the message buffer: every block is wiped before it is given back, so neither a
// grown buffer's old block nor the last one keeps a request's PIN. Large blocks come straight
// from the system and go straight back: the C allocator would keep them in the free lists of
// the thread's arena, where another connection's thread cannot reuse them, and the process
// would hold far more than the message budget.
template <class T>
struct WipingAllocator {
    using value_type = T;
    static constexpr std::size_t kSystemBlock = std::size_t{128} << 10;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) {
        if (n * sizeof(T) < kSystemBlock) return std::allocator<T>{}.allocate(n);
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        util::WipeMemory(p, n * sizeof(T));
        if (n * sizeof(T) < kSystemBlock) {
            std::allocator<T>{}.deallocate(p, n);
        } else {
            ::munmap(p, n * sizeof(T));
        }
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using MessageBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

void wipeReadable(MessageBuffer& buffer) {
    auto data = buffer.data();
    util::WipeMemory(data.data(), data.size());
    buffer.consume(buffer.size());
}

// Clears what the last message left in the buffer's whole block (consumed bytes included).
void wipeBlock(MessageBuffer& buffer) {
    wipeReadable(buffer);
    buffer.shrink_to_fit();
}

template <class Body>
void allowAnyOrigin(http::response<Body>& res) {
    res.set(http::field::access_control_allow_origin, "*");
}

// The socket of one connection.
//
// Its descriptor is closed only by the server, under the lock that Stop and the cap hold while
// they shut descriptors down by number, so that no number is reused under them: the WebSocket
// layer's own closes (teardown, failures) only shut it down.
//
// Every buffer handed in for reading is wiped before it is filled, except the connection's own
// message block, which its owner wipes. The WebSocket layer unmasks each frame in place in a
// read buffer of its own that nothing clears, and hands the consumed part of it back at its next
// read: so a message's bytes there go with the read that follows the message, which the
// connection starts as soon as its reply is written.
//
// While a deadline is set, reads and writes wait only until then and fail with timed_out.
class ConnSocket : public tcp::socket {
  public:
    ConnSocket(tcp::socket&& socket, std::chrono::milliseconds closeTimeout)
        : tcp::socket(std::move(socket)), closeTimeout_(closeTimeout) {}

    void SetDeadline(Clock::time_point at) {
        deadline_ = at;
        error_code ignored;
        non_blocking(true, ignored);
    }
    void ClearDeadline() {
        deadline_.reset();
        error_code ignored;
        non_blocking(false, ignored);
    }
    bool HasDeadline() const { return deadline_.has_value(); }
    std::chrono::milliseconds CloseTimeout() const { return closeTimeout_; }

    // The free part of the connection's message block that the next read may fill.
    void SetOwnSpace(asio::mutable_buffer space) { own_ = space; }
    // From now on a read only wipes what it is handed and reports the end of the stream.
    void EndReads() { ended_ = true; }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        for (const asio::mutable_buffer b : beast::buffers_range_ref(buffers)) {
            if (!inOwnSpace(b)) util::WipeMemory(b.data(), b.size());
        }
        if (ended_) {
            ec = asio::error::eof;
            return 0;
        }
        if (!deadline_) return tcp::socket::read_some(buffers, ec);
        for (;;) {
            const std::size_t n = tcp::socket::read_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!waitReady(POLLIN, ec)) return 0;
        }
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
        if (!deadline_) return tcp::socket::write_some(buffers, ec);
        for (;;) {
            const std::size_t n = tcp::socket::write_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!waitReady(POLLOUT, ec)) return 0;
        }
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

  private:
    bool inOwnSpace(asio::mutable_buffer b) const {
        const auto* p = static_cast<const char*>(b.data());
        const auto* own = static_cast<const char*>(own_.data());
        return own != nullptr && p >= own && p + b.size() <= own + own_.size();
    }

    // Waits for the descriptor to be ready until the deadline; a hang-up or error counts as
    // ready, for the call that follows to report.
    bool waitReady(short events, error_code& ec) {
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
            if (left.count() <= 0) {
                ec = asio::error::timed_out;
                return false;
            }
            pollfd p{native_handle(), events, 0};
            const int r =
                ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) {
                ec = error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    std::optional<Clock::time_point> deadline_;
    const std::chrono::milliseconds closeTimeout_;
    asio::mutable_buffer own_;
    bool ended_ = false;
};

// The end of a closing handshake, found by the WebSocket layer for our socket: our FIN, then
// what the peer still sends up to its FIN, for at most the close timeout. The descriptor stays
// open for the server to close.
void teardown(beast::role_type, ConnSocket& socket, error_code& ec) {
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    if (!socket.HasDeadline()) socket.SetDeadline(Clock::now() + socket.CloseTimeout());
    char discard[2048];
    while (!ec) socket.read_some(asio::buffer(discard), ec);
    if (ec == asio::error::eof || ec == asio::error::timed_out) ec = {};
}

// The WebSocket layer's way to end a socket at once.
[[maybe_unused]] void beast_close_socket(ConnSocket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// A connection turned away without a thread of its own, on the accept thread: its request
// header is read (closing with the request unread would reset the connection under the answer),
// answered with 503, and the connection closed; all of it within the handshake timeout.
class Refusal : public std::enable_shared_from_this<Refusal> {
  public:
    using List = std::list<std::shared_ptr<Refusal>>;

    static void Start(List& list, tcp::socket socket, std::string_view text,
                      std::chrono::milliseconds timeout) {
        auto r = std::make_shared<Refusal>(std::move(socket), text);
        r->list_ = &list;
        r->self_ = list.insert(list.end(), r);
        r->timer_.expires_after(timeout);
        r->timer_.async_wait([r](error_code ec) {
            if (!ec) r->Finish();
        });
        r->parser_.header_limit(kRefusalHeaderLimit);
        http::async_read_header(r->socket_, r->buffer_, r->parser_,
                                [r](error_code ec, std::size_t) {
                                    if (ec) return r->Finish();
                                    r->answer();
                                });
    }

    Refusal(tcp::socket socket, std::string_view text)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), text_(text) {}

    // Closes the connection; called on the accept thread.
    void Finish() {
        if (finished_) return;
        finished_ = true;
        error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
        list_->erase(self_);  // the running handler still holds this object
    }

  private:
    void answer() {
        try {
            res_.result(http::status::service_unavailable);
            res_.version(11);
            allowAnyOrigin(res_);
            res_.set(http::field::content_type, "text/plain; charset=utf-8");
            res_.body() = text_;
            res_.keep_alive(false);
            res_.prepare_payload();
            http::async_write(socket_, res_, [r = shared_from_this()](error_code, std::size_t) {
                error_code ignored;
                r->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                r->Finish();
            });
        } catch (const std::exception&) {
            Finish();
        }
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::string_view text_;
    beast::flat_buffer buffer_{kRefusalHeaderLimit};
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> res_;
    List* list_ = nullptr;
    List::iterator self_;
    bool finished_ = false;
};

std::string_view pathOf(beast::string_view target) {
    std::string_view t(target.data(), target.size());
    if (auto q = t.find('?'); q != t.npos) t = t.substr(0, q);
    return t;
}

// What Beast's accept checks on top of the upgrade headers; refusing it here lets us answer
// every refused handshake with 426.
bool acceptableHandshake(const http::request<http::string_body>& req) {
    if (req.method() != http::verb::get || req.version() < 11) return false;
    if (req.find(http::field::host) == req.end()) return false;
    const auto key = req[http::field::sec_websocket_key];
    if (key.empty() || key.size() > 24) return false;
    return req[http::field::sec_websocket_version] == "13";
}

std::string closeText(const websocket::close_reason& reason) {
    const unsigned code =
        reason.code == websocket::close_code::none ? 1005U : static_cast<unsigned>(reason.code);
    std::string text = fmt::format("websocket: close {}", code);
    if (!reason.reason.empty())
        text.append(": ").append(reason.reason.data(), reason.reason.size());
    return text;
}

// A peer's close with one of these codes, or a dropped connection, ends a connection quietly.
bool quietClose(const websocket::close_reason& reason) {
    const auto code = static_cast<unsigned>(reason.code);
    return reason.code == websocket::close_code::none || code == 1000 || code == 1001 ||
           code == 1005 || code == 1006;
}

void printFailure(std::string_view what) {
    std::fprintf(stderr, "websocket handler failure: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::fflush(stderr);
}

std::string errorMessage(std::string_view what) {
    std::string out = "{\"error\":";
    json::AppendString(out, what);
    out += '}';
    return out;
}

}  // namespace

struct Server::Impl {
    explicit Impl(Options o) : options(std::move(o)), budget(options.messageBudget) {}

    const Options options;
    WsHandler handler;
    MessageBudget budget;
    PeerWatch watch;

    // Runs on the accept thread: the accept loop and the refusals.
    asio::io_context acceptIoc;
    // Holds the connections' sockets, which their threads use synchronously; never run.
    asio::io_context connIoc;
    tcp::acceptor acceptor{acceptIoc};
    asio::steady_timer acceptRetry{acceptIoc};
    Refusal::List refusals;  // accept thread only
    std::uint16_t port = 0;
    std::thread acceptThread;

    struct Conn {
        std::optional<tcp::socket> socket;  // until the connection's thread takes it
        std::thread thread;
        // The descriptor, for Stop's and the cap's shutdown(); valid until `done` (the thread
        // closes it under mu).
        int fd = -1;
        bool upgraded = false;    // past its HTTP requests: an open WebSocket
        Clock::time_point since;  // when its current HTTP request began
        bool counted = true;      // in `open`; false once shut down to make room
        bool done = false;
    };
    std::mutex mu;
    std::list<Conn> conns;
    std::size_t open = 0;
    bool stopping = false;
    bool refusing = false;  // connections are being turned away; logged once per run of them

    void acceptNext();
    void runAccept();
    void closeListener();
    void admit(tcp::socket socket);
    void refuse(tcp::socket socket, std::string_view text);
    void noteRefusalLocked(std::string_view why);
    bool makeRoomLocked();
    void reap();
    void serve(std::list<Conn>::iterator self);
    bool enterWebSocket(std::list<Conn>::iterator self);
    // Returns false when the connection is to end.
    bool answerHttp(ConnSocket& socket, const http::request<http::string_body>& req);
    void runWebSocket(ConnSocket& socket, const http::request<http::string_body>& req);
    enum class Read { message, failed, overBudget };
    Read readMessage(websocket::stream<ConnSocket&>& ws, ConnSocket& socket, MessageBuffer& message,
                     BudgetAccount& account, error_code& ec);
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
    Stop();
}

void Server::ResigerWs(WsHandler handler) {
    impl_->handler = std::move(handler);
}

std::uint16_t Server::Port() const {
    return impl_->port;
}

std::expected<void, std::string> Server::Listen(std::int64_t port) {
    Impl& m = *impl_;
    const std::string where = fmt::format("{}:{}", m.options.address, port);
    if (port < 0 || port > 65535)
        return std::unexpected(fmt::format("listen tcp {}: invalid port", where));
    if (m.acceptor.is_open())
        return std::unexpected(fmt::format("listen tcp {}: already listening", where));
    error_code ec;
    const auto address = asio::ip::make_address(m.options.address, ec);
    if (ec) return std::unexpected(fmt::format("listen tcp {}: {}", where, ec.message()));
    const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
    m.acceptor.open(endpoint.protocol(), ec);
    if (!ec) m.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) m.acceptor.bind(endpoint, ec);
    if (ec) {
        error_code ignored;
        m.acceptor.close(ignored);
        return std::unexpected(fmt::format("listen tcp {}: bind: {}", where, ec.message()));
    }
    m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        m.acceptor.close(ignored);
        return std::unexpected(fmt::format("listen tcp {}: listen: {}", where, ec.message()));
    }
    m.port = m.acceptor.local_endpoint().port();
    try {
        m.acceptNext();
        m.acceptThread = std::thread([&m] { m.runAccept(); });
    } catch (const std::exception& e) {
        error_code ignored;
        m.acceptor.close(ignored);
        m.port = 0;
        return std::unexpected(fmt::format("listen tcp {}: {}", where, e.what()));
    }
    return {};
}

void Server::Stop() {
    Impl& m = *impl_;
    {
        std::lock_guard lock(m.mu);
        if (m.stopping) return;
        m.stopping = true;
        // shutdown() wakes a thread blocked in read() on the descriptor; closing it is left to the
        // thread that owns the socket.
        for (auto& c : m.conns) {
            if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
        }
    }
    m.budget.Stop();
    m.watch.Stop();
    if (m.acceptThread.joinable()) {
        asio::post(m.acceptIoc, [&m] { m.closeListener(); });
        m.acceptThread.join();
    }
    error_code ignored;
    m.acceptor.close(ignored);
    std::list<Impl::Conn> conns;
    {
        std::lock_guard lock(m.mu);
        conns.swap(m.conns);
    }
    for (auto& c : conns) {
        if (c.thread.joinable()) c.thread.join();
    }
}

void Server::Impl::acceptNext() {
    acceptor.async_accept(connIoc, [this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: let the system breathe, then go on accepting.
            acceptRetry.expires_after(std::chrono::milliseconds(20));
            acceptRetry.async_wait([this](error_code e) {
                if (!e) acceptNext();
            });
            return;
        }
        try {
            admit(std::move(socket));
        } catch (const std::exception&) {
            // Out of memory: the connection closes with its socket.
        }
        acceptNext();
    });
}

void Server::Impl::runAccept() {
    for (;;) {
        try {
            acceptIoc.run();
            return;
        } catch (const std::exception& e) {
            // Starting the next accept failed for want of memory: try again in a moment.
            log::Error("api accept failed", {log::Field{"error", e.what()}});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            try {
                if (acceptor.is_open()) acceptNext();
            } catch (const std::exception&) {
            }
        }
    }
}

void Server::Impl::closeListener() {
    error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    const Refusal::List pending = refusals;
    for (const auto& r : pending) r->Finish();
}

void Server::Impl::admit(tcp::socket socket) {
    std::unique_lock lock(mu);
    if (stopping) return;
    if (open >= options.maxConnections && !makeRoomLocked()) {
        noteRefusalLocked("too many connections");
        lock.unlock();
        refuse(std::move(socket), "Too Many Connections");
        return;
    }
    auto it = conns.emplace(conns.end());
    it->fd = socket.native_handle();
    it->since = Clock::now();
    it->socket.emplace(std::move(socket));
    ++open;
    try {
        it->thread = std::thread([this, it] { serve(it); });
    } catch (const std::exception& e) {
        // At the thread or memory limit: this connection is turned away, the others go on.
        tcp::socket back = std::move(*it->socket);
        conns.erase(it);
        --open;
        noteRefusalLocked(fmt::format("starting its thread: {}", e.what()));
        lock.unlock();
        refuse(std::move(back), "Service Unavailable");
        return;
    }
    refusing = false;
}

void Server::Impl::refuse(tcp::socket socket, std::string_view text) {
    if (refusals.size() >= kMaxRefusals) return;
    error_code ec;
    const int fd = socket.release(ec);
    if (ec) return;
    tcp::socket mine(acceptIoc);
    mine.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    Refusal::Start(refusals, std::move(mine), text, options.handshakeTimeout);
}

void Server::Impl::noteRefusalLocked(std::string_view why) {
    if (refusing) return;
    refusing = true;
    log::Error("api connection refused", {log::Field{"error", why}});
}

// At the cap, the connection that has waited longest for its HTTP request makes room: a request
// takes a browser a moment, so only a peer that holds a slot without using it loses it.
bool Server::Impl::makeRoomLocked() {
    Conn* oldest = nullptr;
    for (auto& c : conns) {
        if (c.counted && !c.done && !c.upgraded && (oldest == nullptr || c.since < oldest->since))
            oldest = &c;
    }
    if (oldest == nullptr) return false;
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->counted = false;
    --open;
    return true;
}

void Server::Impl::reap() {
    // Joined outside the lock: a thread that has just marked itself done may still be on its way
    // out, and the other connections' threads need the lock meanwhile.
    std::list<Conn> finished;
    {
        std::lock_guard lock(mu);
        for (auto it = conns.begin(); it != conns.end();) {
            const auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), conns, it);
            it = next;
        }
    }
    for (auto& c : finished) c.thread.join();
}

bool Server::Impl::enterWebSocket(std::list<Conn>::iterator self) {
    std::lock_guard lock(mu);
    if (!self->counted) return false;  // shut down to make room meanwhile
    self->upgraded = true;
    return true;
}

void Server::Impl::serve(std::list<Conn>::iterator self) {
    ConnSocket socket(std::move(*self->socket), options.handshakeTimeout);
    self->socket.reset();
    try {
        beast::flat_buffer buffer;
        for (;;) {
            {
                std::lock_guard lock(mu);
                self->since = Clock::now();
            }
            socket.SetDeadline(Clock::now() + options.handshakeTimeout);
            http::request_parser<http::string_body> parser;
            error_code ec;
            http::read(socket, buffer, parser, ec);
            if (ec) break;
            http::request<http::string_body> req = parser.release();

            if (pathOf(req.target()) == "/ws" && handler && req.method() != http::verb::options) {
                if (!websocket::is_upgrade(req) || !acceptableHandshake(req)) {
                    http::response<http::string_body> res{http::status::upgrade_required,
                                                          req.version()};
                    allowAnyOrigin(res);
                    res.set(http::field::content_type, "text/plain; charset=utf-8");
                    res.body() = "Upgrade Required";
                    res.keep_alive(req.keep_alive());
                    res.prepare_payload();
                    http::write(socket, res, ec);
                    if (ec || !req.keep_alive()) break;
                    continue;
                }
                if (enterWebSocket(self)) runWebSocket(socket, req);
                break;
            }
            if (!answerHttp(socket, req)) break;
        }
    } catch (const std::exception& e) {
        log::Error("api connection failed", {log::Field{"error", e.what()}});
    } catch (...) {
        log::Error("api connection failed", {log::Field{"error", "unknown failure"}});
    }
    std::lock_guard lock(mu);
    error_code ignored;
    socket.close(ignored);
    self->fd = -1;
    self->done = true;
    if (self->counted) --open;
    try {
        // Joined on the accept thread at once, so that the thread's stack goes with it.
        asio::post(acceptIoc, [this] { reap(); });
    } catch (const std::exception&) {
        // Joined when the next connection ends, or at Stop.
    }
}

bool Server::Impl::answerHttp(ConnSocket& socket, const http::request<http::string_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    allowAnyOrigin(res);
    if (req.method() == http::verb::options) {
        // CORS preflight: any origin, the usual methods, whatever headers the page asks for.
        res.result(http::status::no_content);
        res.set(http::field::access_control_allow_methods, "GET,POST,HEAD,PUT,DELETE,PATCH");
        if (auto h = req[http::field::access_control_request_headers]; !h.empty()) {
            res.set(http::field::access_control_allow_headers, h);
            res.set(http::field::vary, "Access-Control-Request-Headers");
        }
    } else {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Not Found";
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    error_code ec;
    http::write(socket, res, ec);
    return !ec && req.keep_alive();
}

// Reads the next message into `message`, whose block grows by doubling as far as the account is
// granted the memory: the old and the new block both count while the one is copied to the other.
Server::Impl::Read Server::Impl::readMessage(websocket::stream<ConnSocket&>& ws, ConnSocket& socket,
                                             MessageBuffer& message, BudgetAccount& account,
                                             error_code& ec) {
    const std::size_t limit = std::max(options.maxMessageSize, kFirstBlock);
    do {
        if (message.size() == message.capacity()) {
            const std::size_t old = message.capacity();
            // Past the size limit the read that follows fails; one more small block lets it.
            const std::size_t next = old == 0      ? kFirstBlock
                                     : old < limit ? std::min(2 * old, limit)
                                                   : old + kFirstBlock;
            if (!account.Cover(old + next)) return Read::overBudget;
            message.reserve(next);
            account.Cover(message.capacity());
        }
        const auto space = message.prepare(message.capacity() - message.size());
        socket.SetOwnSpace(space);
        const std::size_t n = ws.read_some(space, ec);
        socket.SetOwnSpace({});
        message.commit(n);
        if (ec) return Read::failed;
    } while (!ws.is_message_done());
    return Read::message;
}

void Server::Impl::runWebSocket(ConnSocket& socket, const http::request<http::string_body>& req) {
    websocket::stream<ConnSocket&> ws(socket);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::access_control_allow_origin, "*");
    }));
    ws.read_message_max(options.maxMessageSize);
    error_code ec;
    ws.accept(req, ec);
    if (ec) return;
    socket.ClearDeadline();

    MessageBuffer message;
    BudgetAccount account(budget, options.messageAllowance, options.budgetWait);
    // Gives the block back once it outgrew the allowance, so that a large message's memory goes
    // with it.
    const auto release = [&] {
        if (message.capacity() > options.messageAllowance) {
            wipeBlock(message);
            account.Cover(message.capacity());
        } else {
            wipeReadable(message);
        }
    };
    for (;;) {
        const Read read = readMessage(ws, socket, message, account, ec);
        if (read == Read::overBudget) {
            release();
            log::Error("socket error",
                       {log::Field{"error", "message too big for the memory left"}});
            socket.SetDeadline(Clock::now() + options.handshakeTimeout);
            ws.close(websocket::close_code::too_big, ec);
            break;
        }
        if (read == Read::failed) {
            if (ec == websocket::error::closed) {
                if (!quietClose(ws.reason()))
                    log::Error("socket error", {log::Field{"error", closeText(ws.reason())}});
            } else if (ec != asio::error::eof) {
                log::Error("socket error", {log::Field{"error", ec.message()}});
            }
            break;
        }
        const bool text = ws.got_text();
        const bool large = account.Held() > 0;
        const auto data = message.data();
        const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        std::string reply;
        try {
            const PeerWatch::Call call = watch.Watch(socket.native_handle());
            reply = handler(bytes, call.Token());
        } catch (const std::exception& e) {
            wipeBlock(message);
            printFailure(e.what());
            ws.text(true);
            ws.write(asio::buffer(errorMessage(e.what())), ec);
            break;
        } catch (...) {
            wipeBlock(message);
            printFailure("unknown failure");
            ws.text(true);
            ws.write(asio::buffer(errorMessage("unknown failure")), ec);
            break;
        }
        release();
        ws.text(text);
        ws.write(asio::buffer(reply), ec);  // a failed write shows at the next read
        if (large) {
            // The handler's copies of a large message sit in the allocator's free lists; hand them
            // back to the system.
            std::string().swap(reply);
            ::malloc_trim(0);
        }
    }
    wipeBlock(message);
    // A stream left open (the handler failed) still holds the last message in its read buffer:
    // reads that end at once take what is left there and wipe the buffer.
    socket.EndReads();
    while (ws.is_open()) {
        char rest[512];
        ws.read_some(asio::buffer(rest), ec);
        util::WipeMemory(rest, sizeof rest);
    }
}

std::expected<std::unique_ptr<Server>, std::string> NewServer(Server::Options options) {
    return std::make_unique<Server>(std::move(options));
}

}  // namespace tavro::api
