#include "rigs/tls/ws_stub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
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

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void Send(bool text, std::string data) = 0;
  virtual void Close(std::uint16_t code, std::string reason) = 0;
  virtual void Drop() = 0;
  bool open = false;  // I/O thread only
};

}  // namespace

struct WsStub::Impl {
  WsStubOptions options;
  std::unique_ptr<asio::ssl::context> ssl;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<WsRecord> messages;
  std::vector<std::string> pings;
  std::vector<RecordedRequest> upgrades;
  int accepts = 0;
  int connections = 0;
  int open_connections = 0;

  IoThread io;
  // Destroyed before the I/O context (declared after it).
  tcp::acceptor acceptor{io.ioc()};
  std::vector<std::shared_ptr<SessionBase>> sessions;  // I/O thread only
  std::vector<std::shared_ptr<tcp::socket>> held;     // silent mode

  template <class F>
  void Update(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }

  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  void StartListening() {
    tcp::endpoint ep(asio::ip::make_address(options.bind_address), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io.ioc(), Accept(this), asio::detached);
  }

  static asio::awaitable<void> Accept(Impl* self);
};

namespace {

template <class Next>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Next>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

  template <class... Args>
  Session(WsStub::Impl* impl, Args&&... args) : impl_(impl), ws_(std::forward<Args>(args)...) {}

  static asio::awaitable<void> Run(std::shared_ptr<Session> self) {
    auto token = asio::as_tuple(asio::use_awaitable);
    WsStub::Impl* impl = self->impl_;
    if constexpr (kTls) {
      auto [ec] = co_await self->ws_.next_layer().async_handshake(asio::ssl::stream_base::server, token);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(self->ws_.next_layer(), buffer, req, token);
    if (rec) co_return;
    RecordedRequest rr;
    rr.method = std::string(req.method_string());
    rr.target = std::string(req.target());
    for (const auto& f : req) rr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    impl->Update([&] { impl->upgrades.push_back(rr); });

    unsigned refuse = impl->options.reject_status;
    if (refuse == 0 && !websocket::is_upgrade(req)) refuse = 426;
    if (refuse != 0) {
      http::response<http::string_body> res{static_cast<http::status>(refuse), req.version()};
      res.body() = "refused";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(self->ws_.next_layer(), res, token);
      co_return;
    }

    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(5);
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    self->ws_.set_option(opt);
    self->ws_.read_message_max(64 * 1024 * 1024);
    self->ws_.control_callback([impl](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) impl->Update([&] { impl->pings.emplace_back(payload); });
    });
    auto [aec] = co_await self->ws_.async_accept(req, token);
    if (aec) co_return;

    int id = 0;
    impl->Update([&] {
      id = ++impl->connections;
      ++impl->open_connections;
    });
    self->open = true;
    impl->sessions.push_back(self);

    if (impl->options.never_read) {
      // Until the stub goes away (its I/O thread stops with this wait pending).
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await wait.async_wait(token);
    }
    for (;;) {
      beast::flat_buffer msg;
      auto [ec, n] = co_await self->ws_.async_read(msg, token);
      if (ec) break;
      WsRecord record{id, self->ws_.got_text(), beast::buffers_to_string(msg.data())};
      // Recorded before the echo goes out, so a client that read the echo finds the record.
      impl->Update([&] { impl->messages.push_back(record); });
      if (impl->options.echo) self->Send(record.text, std::move(record.data));
    }
    self->open = false;
    impl->Update([&] { --impl->open_connections; });
    std::erase(impl->sessions, std::static_pointer_cast<SessionBase>(self));
  }

  void Send(bool text, std::string data) override { Enqueue({Out::Kind::Data, text, std::move(data), 0}); }
  void Close(std::uint16_t code, std::string reason) override {
    Enqueue({Out::Kind::Close, true, std::move(reason), code});
  }
  void Drop() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    queue_.clear();
  }

 private:
  struct Out {
    enum class Kind { Data, Close } kind;
    bool text;
    std::string data;
    std::uint16_t code;
  };

  void Enqueue(Out out) {
    queue_.push_back(std::move(out));
    if (!writing_) WriteNext();
  }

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
        if (ec) self->queue_.clear();
        self->WriteNext();
      });
    } else {
      websocket::close_reason reason(static_cast<websocket::close_code>(current_.code), current_.data);
      ws_.async_close(reason, [self](error_code) {
        self->queue_.clear();
        self->WriteNext();
      });
    }
  }

  WsStub::Impl* impl_;
  websocket::stream<Next> ws_;
  std::deque<Out> queue_;
  Out current_{};
  bool writing_ = false;
};

}  // namespace

asio::awaitable<void> WsStub::Impl::Accept(Impl* self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    self->Update([&] { ++self->accepts; });
    if (self->options.silent) {
      self->held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      continue;
    }
    if (self->options.tls) {
      using S = Session<beast::ssl_stream<beast::tcp_stream>>;
      auto s = std::make_shared<S>(self, std::move(socket), *self->ssl);
      asio::co_spawn(self->io.ioc(), S::Run(s), asio::detached);
    } else {
      using S = Session<beast::tcp_stream>;
      auto s = std::make_shared<S>(self, std::move(socket));
      asio::co_spawn(self->io.ioc(), S::Run(s), asio::detached);
    }
  }
}

WsStub::WsStub(WsStubOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) impl_->ssl = MakeServerContext(impl_->options.identity);
  Impl* impl = impl_.get();
  impl_->io.Call([impl] { impl->StartListening(); });
}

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

std::uint16_t WsStub::port() const { return impl_->port; }

std::string WsStub::Url(std::string_view path, std::string_view host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(impl_->port) +
         std::string(path);
}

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

bool WsStub::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] { return impl_->connections >= n; });
}

bool WsStub::Send(std::string text) {
  Impl* impl = impl_.get();
  return impl_->io.Call([impl, &text] {
    if (impl->sessions.empty()) return false;
    impl->sessions.back()->Send(true, std::move(text));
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
    impl->held.clear();
  });
}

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
    if (!impl->acceptor.is_open()) impl->StartListening();
  });
}

}  // namespace tavro::rig
