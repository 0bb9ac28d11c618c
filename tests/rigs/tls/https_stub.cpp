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

#include "rigs/tls/io_thread.hpp"
#include "rigs/tls/server_tls.hpp"

namespace tavro::rig {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpsStub::Impl {
  std::unique_ptr<asio::ssl::context> ssl;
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

  static asio::awaitable<void> Session(Impl* self, tcp::socket socket) {
    auto token = asio::as_tuple(asio::use_awaitable);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *self->ssl);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, token);
    if (hec) co_return;
    {
      std::lock_guard lock(self->mu);
      ++self->handshakes;
      if (SSL_session_reused(stream.native_handle()) == 1) ++self->resumed;
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [rec, rn] = co_await http::async_read(stream, buffer, req, token);
      if (rec) break;
      RecordedRequest rr;
      rr.method = std::string(req.method_string());
      rr.target = std::string(req.target());
      for (const auto& f : req) rr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rr.body = req.body();
      StubReply r = self->ReplyFor(rr);
      if (r.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(r.delay);
        co_await timer.async_wait(token);
      }
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      for (const auto& [k, v] : r.headers) res.set(k, v);
      if (res.find(http::field::content_type) == res.end()) res.set(http::field::content_type, "application/json");
      res.body() = r.body;
      res.keep_alive(req.keep_alive() && !r.close);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, token);
      if (wec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  static asio::awaitable<void> Accept(Impl* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(self->mu);
        ++self->accepts;
      }
      asio::co_spawn(self->io.ioc(), Session(self, std::move(socket)), asio::detached);
    }
  }
};

HttpsStub::HttpsStub(HttpsStubOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->ssl = MakeServerContext(options.identity, options.offer_resumption);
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

std::uint16_t HttpsStub::port() const { return impl_->port; }

std::string HttpsStub::Url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(impl_->port) + std::string(path);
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
