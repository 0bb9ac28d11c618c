#include "api/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/conn_socket.hpp"
#include "api/conn_state.hpp"
#include "api/http_answers.hpp"
#include "api/message_budget.hpp"
#include "api/peer_watch.hpp"
#include "api/refusal.hpp"
#include "api/ws_session.hpp"
#include "log/log.hpp"

namespace tavro::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {
// Connections being turned away at once; while that many are, the accept loop waits and the
// kernel's backlog holds further ones.
constexpr std::size_t kMaxRefusals = 64;
}  // namespace

struct Server::Impl {
    explicit Impl(Options o)
        : options(std::move(o)), budget(options.messageBudget), refusals(kMaxRefusals, [this] {
              if (acceptPaused && acceptor.is_open()) {
                  acceptPaused = false;
                  acceptNext();
              }
          }) {}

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
    RefusalQueue refusals;      // accept thread only
    bool acceptPaused = false;  // accept thread only: waiting for room among the refusals
    std::uint16_t port = 0;
    std::thread acceptThread;
    // The listening descriptor while it is open, for CloseListener's shutdown() when the accept
    // thread does not close it in time.
    std::mutex listenerMu;
    int listenerFd = -1;

    struct Conn {
        std::optional<tcp::socket> socket;  // until the connection's thread takes it
        std::thread thread;
        // The descriptor, for Stop's and the cap's shutdown(); valid until `done` (the thread
        // closes it under mu).
        int fd = -1;
        ConnState state;
        bool counted = true;  // in `open`; false once evicted to make room
        bool done = false;
    };
    std::mutex mu;
    std::list<Conn> conns;
    std::size_t open = 0;
    bool stopping = false;
    bool refusing = false;  // connections are being turned away; logged once per run of them

    void acceptNext();
    void accepted(tcp::socket socket);
    void runAccept();
    void closeListener();
    void admit(tcp::socket socket);
    void refuse(tcp::socket socket, std::string_view text);
    void noteRefusalLocked(std::string_view why);
    bool makeRoomLocked();
    void reap();
    void serve(std::list<Conn>::iterator self);
    void endConnection(std::list<Conn>::iterator self, ConnSocket& socket);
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
    if (m.acceptThread.joinable()) {
        // After CloseListener: the old accept loop ends first.
        if (const std::lock_guard lock(m.listenerMu); m.listenerFd >= 0)
            return std::unexpected(fmt::format("listen tcp {}: already listening", where));
        m.acceptIoc.stop();
        m.acceptThread.join();
        m.acceptIoc.restart();
        m.acceptPaused = false;
    }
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
    {
        const std::lock_guard lock(m.listenerMu);
        m.listenerFd = m.acceptor.native_handle();
    }
    try {
        m.acceptNext();
        m.acceptThread = std::thread([&m] { m.runAccept(); });
    } catch (const std::exception& e) {
        error_code ignored;
        m.acceptor.close(ignored);
        m.port = 0;
        const std::lock_guard lock(m.listenerMu);
        m.listenerFd = -1;
        return std::unexpected(fmt::format("listen tcp {}: {}", where, e.what()));
    }
    return {};
}

void Server::CloseListener(std::chrono::milliseconds bound) {
    Impl& m = *impl_;
    if (const std::lock_guard lock(m.listenerMu); m.listenerFd < 0) return;
    // Asio's acceptor is the accept thread's alone.
    const auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    bool posted = true;
    try {
        asio::post(m.acceptIoc, [&m, closed] {
            m.closeListener();
            closed->set_value();
        });
    } catch (const std::exception&) {
        posted = false;
    }
    if (posted && done.wait_for(bound) == std::future_status::ready) return;
    const std::lock_guard lock(m.listenerMu);
    if (m.listenerFd >= 0) ::shutdown(m.listenerFd, SHUT_RDWR);
}

void Server::ShutdownConnections() {
    Impl& m = *impl_;
    const std::lock_guard lock(m.mu);
    // shutdown() wakes a thread blocked in read() on the descriptor; closing it is left to the
    // thread that owns the socket.
    for (auto& c : m.conns) {
        if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
}

void Server::Stop() {
    Impl& m = *impl_;
    {
        std::lock_guard lock(m.mu);
        if (m.stopping) return;
        m.stopping = true;  // no connection is admitted from here on
    }
    ShutdownConnections();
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
        accepted(std::move(socket));
    });
}

void Server::Impl::accepted(tcp::socket socket) {
    try {
        admit(std::move(socket));
    } catch (const std::exception&) {
        // Out of memory: the connection closes with its socket.
    }
    // Each connection may need a place among the refusals: with none left, the next ones wait
    // in the backlog until one comes free.
    if (refusals.Full()) {
        acceptPaused = true;
    } else {
        acceptNext();
    }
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
    {
        const std::lock_guard lock(listenerMu);
        acceptor.close(ignored);
        listenerFd = -1;
    }
    acceptRetry.cancel();
    refusals.FinishAll();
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
    error_code ec;
    const int fd = socket.release(ec);
    if (ec) return;
    tcp::socket mine(acceptIoc);
    mine.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    refusals.Start(std::move(mine), text, options.handshakeTimeout);
}

void Server::Impl::noteRefusalLocked(std::string_view why) {
    if (refusing) return;
    refusing = true;
    log::Error("api connection refused", {log::Field{"error", why}});
}

// At the cap, a connection in its HTTP request for longer than the grace, whose thread waits for
// the peer's next bytes, makes room first (a browser sends its request at once, so only a peer
// that holds a slot without using it loses it; a request that has come but that this process has
// not read yet, in a burst, keeps its slot), the one that has waited longest; else the open
// WebSocket idle longest, which is closed with 1001. A connection with a message in hand keeps its
// slot.
bool Server::Impl::makeRoomLocked() {
    const auto now = Clock::now();
    std::vector<std::pair<Clock::time_point, Conn*>> requests;
    std::vector<std::pair<Clock::time_point, Conn*>> idle;
    for (auto& c : conns) {
        if (!c.counted || c.done) continue;
        const auto phase = c.state.Now();
        const auto since = c.state.Since();
        if (phase == ConnState::Phase::request && c.state.AwaitsPeer() &&
            now - since >= options.requestGrace) {
            requests.emplace_back(since, &c);
        } else if (phase == ConnState::Phase::idle) {
            idle.emplace_back(since, &c);
        }
    }
    const auto byAge = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::sort(requests.begin(), requests.end(), byAge);
    std::sort(idle.begin(), idle.end(), byAge);
    const auto take = [&](Conn& c, ConnState::Phase from, int how) {
        // An idle WebSocket's thread still writes its close frame: only its reads end.
        if (!c.state.Evict(from)) return false;  // it moved on meanwhile
        ::shutdown(c.fd, how);
        c.counted = false;
        --open;
        return true;
    };
    for (auto& [since, c] : requests) {
        if (take(*c, ConnState::Phase::request, SHUT_RDWR)) return true;
    }
    for (auto& [since, c] : idle) {
        if (take(*c, ConnState::Phase::idle, SHUT_RD)) return true;
    }
    return false;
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

void Server::Impl::serve(std::list<Conn>::iterator self) {
    ConnSocket socket(std::move(*self->socket), self->state, options.handshakeTimeout,
                      options.writeTimeout);
    self->socket.reset();
    try {
        beast::flat_buffer buffer;
        for (;;) {
            self->state.BeginRequest();
            socket.SetDeadline(Clock::now() + options.handshakeTimeout);
            http::request_parser<http::string_body> parser;
            error_code ec;
            http::read(socket, buffer, parser, ec);
            if (ec) break;
            const HttpRequest req = parser.release();

            if (PathOf(req) == "/ws" && handler && req.method() != http::verb::options) {
                if (!AcceptableUpgrade(req)) {
                    if (!AnswerUpgradeRequired(socket, req)) break;
                    continue;
                }
                if (self->state.EnterWebSocket()) {
                    WsSession session(socket, self->state, handler, budget, watch,
                                      {options.maxMessageSize, options.messageAllowance,
                                       options.budgetWait, options.handshakeTimeout});
                    session.Run(req);
                }
                break;
            }
            if (!AnswerHttp(socket, req)) break;
        }
    } catch (const std::exception& e) {
        log::Error("api connection failed", {log::Field{"error", e.what()}});
    } catch (...) {
        log::Error("api connection failed", {log::Field{"error", "unknown failure"}});
    }
    endConnection(self, socket);
}

void Server::Impl::endConnection(std::list<Conn>::iterator self, ConnSocket& socket) {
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

std::expected<std::unique_ptr<Server>, std::string> NewServer(Server::Options options) {
    return std::make_unique<Server>(std::move(options));
}

}  // namespace tavro::api
