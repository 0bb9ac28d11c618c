#include "api/server.hpp"

#include <execinfo.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "model/json_codec.hpp"
#include "util/secret.hpp"

namespace tavro::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Allocator of the message buffer: every block is wiped before it is given back, so neither a
// grown buffer's old block nor the last one keeps a request's PIN.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    util::WipeMemory(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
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
  const unsigned code = reason.code == websocket::close_code::none ? 1005U : static_cast<unsigned>(reason.code);
  std::string text = fmt::format("websocket: close {}", code);
  if (!reason.reason.empty()) text.append(": ").append(reason.reason.data(), reason.reason.size());
  return text;
}

// A peer's close with one of these codes, or a dropped connection, ends a connection quietly.
bool quietClose(const websocket::close_reason& reason) {
  const auto code = static_cast<unsigned>(reason.code);
  return reason.code == websocket::close_code::none || code == 1000 || code == 1001 || code == 1005 ||
         code == 1006;
}

void printFailure(std::string_view what) {
  std::fprintf(stderr, "websocket handler failure: %.*s\n", static_cast<int>(what.size()), what.data());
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

template <class Body>
void allowAnyOrigin(http::response<Body>& res) {
  res.set(http::field::access_control_allow_origin, "*");
}

}  // namespace

struct Server::Impl {
  Options options;
  WsHandler handler;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread acceptThread;

  struct Conn {
    std::thread thread;
    // A duplicate of the connection's descriptor for Stop's shutdown(); closed only under mu,
    // so its number is never reused while Stop may use it.
    int fd = -1;
    bool done = false;
  };
  std::mutex mu;
  std::list<Conn> conns;
  bool stopping = false;

  void acceptLoop();
  void reapLocked();
  void serve(tcp::socket socket, std::list<Conn>::iterator self);
  // Returns false when the connection is to end.
  bool answerHttp(tcp::socket& socket, const http::request<http::string_body>& req);
  void runWebSocket(tcp::socket& socket, const http::request<http::string_body>& req);
};

Server::Server(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Server::~Server() { Stop(); }

void Server::ResigerWs(WsHandler handler) { impl_->handler = std::move(handler); }

std::uint16_t Server::Port() const { return impl_->port; }

std::expected<void, std::string> Server::Listen(std::int64_t port) {
  Impl& m = *impl_;
  const std::string where = fmt::format("{}:{}", m.options.address, port);
  if (port < 0 || port > 65535) return std::unexpected(fmt::format("listen tcp {}: invalid port", where));
  if (m.acceptor.is_open()) return std::unexpected(fmt::format("listen tcp {}: already listening", where));
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(m.options.address, ec);
  if (ec) return std::unexpected(fmt::format("listen tcp {}: {}", where, ec.message()));
  const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
  m.acceptor.open(endpoint.protocol(), ec);
  if (!ec) m.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) m.acceptor.bind(endpoint, ec);
  if (ec) {
    boost::system::error_code ignored;
    m.acceptor.close(ignored);
    return std::unexpected(fmt::format("listen tcp {}: bind: {}", where, ec.message()));
  }
  m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    m.acceptor.close(ignored);
    return std::unexpected(fmt::format("listen tcp {}: listen: {}", where, ec.message()));
  }
  m.port = m.acceptor.local_endpoint().port();
  m.acceptThread = std::thread([&m] { m.acceptLoop(); });
  return {};
}

void Server::Stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.stopping) return;
    m.stopping = true;
    // shutdown() wakes a thread blocked in accept() or read() on the descriptor; closing it
    // is left to the thread that owns the socket.
    if (m.acceptor.is_open()) ::shutdown(m.acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : m.conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  if (m.acceptThread.joinable()) m.acceptThread.join();
  boost::system::error_code ignored;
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

void Server::Impl::reapLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Impl::acceptLoop() {
  for (;;) {
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    std::unique_lock lock(mu);
    if (stopping) return;
    reapLocked();
    if (ec) {
      // Out of descriptors and the like: let the system breathe, then go on accepting.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    auto it = conns.emplace(conns.end());
    it->fd = ::dup(socket.native_handle());
    it->thread = std::thread([this, it, s = std::move(socket)]() mutable { serve(std::move(s), it); });
  }
}

void Server::Impl::serve(tcp::socket socket, std::list<Conn>::iterator self) {
  try {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      http::request<http::string_body> req = parser.release();

      if (pathOf(req.target()) == "/ws" && handler && req.method() != http::verb::options) {
        if (!websocket::is_upgrade(req) || !acceptableHandshake(req)) {
          http::response<http::string_body> res{http::status::upgrade_required, req.version()};
          allowAnyOrigin(res);
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.body() = "Upgrade Required";
          res.keep_alive(req.keep_alive());
          res.prepare_payload();
          http::write(socket, res, ec);
          if (ec || !req.keep_alive()) break;
          continue;
        }
        runWebSocket(socket, req);
        break;
      }
      if (!answerHttp(socket, req)) break;
    }
  } catch (const std::exception& e) {
    log::Error("api connection failed", {log::Field{"error", e.what()}});
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  std::lock_guard lock(mu);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  self->done = true;
}

bool Server::Impl::answerHttp(tcp::socket& socket, const http::request<http::string_body>& req) {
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
  boost::system::error_code ec;
  http::write(socket, res, ec);
  return !ec && req.keep_alive();
}

void Server::Impl::runWebSocket(tcp::socket& socket, const http::request<http::string_body>& req) {
  websocket::stream<tcp::socket&> ws(socket);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::access_control_allow_origin, "*"); }));
  ws.read_message_max(options.maxMessageSize);
  boost::system::error_code ec;
  ws.accept(req, ec);
  if (ec) return;

  MessageBuffer message;
  for (;;) {
    ws.read(message, ec);
    if (ec) {
      if (ec == websocket::error::closed) {
        if (!quietClose(ws.reason())) log::Error("socket error", {log::Field{"error", closeText(ws.reason())}});
      } else if (ec != asio::error::eof) {
        log::Error("socket error", {log::Field{"error", ec.message()}});
      }
      break;
    }
    const bool text = ws.got_text();
    const auto data = message.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    std::string reply;
    try {
      reply = handler(bytes);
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
    wipeReadable(message);
    ws.text(text);
    ws.write(asio::buffer(reply), ec);  // a failed write shows at the next read
  }
  wipeBlock(message);
}

std::expected<std::unique_ptr<Server>, std::string> NewServer(Server::Options options) {
  return std::make_unique<Server>(std::move(options));
}

}  // namespace tavro::api
