/*
 * Runs a local HTTP CONNECT proxy on a loopback port chosen by the system, with all socket work
 * done by coroutines on an IoThread. Accept turns each connection into a shared Tunnel and starts
 * Serve. Serve reads the request head, records a ProxyTunnel entry, may refuse, then resolves and
 * connects the target. It answers 200 and starts two Pipe coroutines that copy bytes in each
 * direction. Entries in tunnels are shared with Tunnels() under mu, while live holds weak pointers
 * that the destructor uses to close tunnels that are still open.
 */
#include "rigs/tls/connect_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string_view>

#include "rigs/tls/io_thread.hpp"

namespace tavro::rig {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Both sockets of one proxied connection; upstream uses the client's executor, so both run on the
// same I/O context.
struct Tunnel {
    explicit Tunnel(tcp::socket c) : client(std::move(c)), upstream(client.get_executor()) {}
    tcp::socket client;
    tcp::socket upstream;
    void CloseBoth() {
        error_code ec;
        client.close(ec);
        upstream.close(ec);
    }
};

// Copies bytes until a read or write fails. Closing both sockets then makes the opposite Pipe's
// pending operation fail, so the pair ends together; holding t keeps the sockets alive while
// either direction runs.
asio::awaitable<void> Pipe(std::shared_ptr<Tunnel> t, tcp::socket& from, tcp::socket& to) {
    auto token = asio::as_tuple(asio::use_awaitable);
    char buf[16 * 1024];
    for (;;) {
        auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), token);
        if (rec) break;
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), token);
        if (wec) break;
    }
    t->CloseBoth();
}

// The name is compared case-insensitively and by exact length, so "Host" does not match
// "Hostname:". The search starts after the first CRLF, which skips the request line. Leading
// spaces of the value are trimmed, and an absent header gives an empty view; any result points
// into head.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
            if (std::tolower(static_cast<unsigned char>(line[i])) !=
                std::tolower(static_cast<unsigned char>(name[i])))
                same = false;
        }
        if (!same) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return value;
    }
    return {};
}

}  // namespace

struct ConnectProxy::Impl {
    ConnectProxyOptions options;
    std::uint16_t port = 0;
    mutable std::mutex mu;
    std::vector<ProxyTunnel> tunnels;

    IoThread io;
    tcp::acceptor acceptor{io.ioc()};
    std::vector<std::weak_ptr<Tunnel>> live;  // I/O thread only

    static asio::awaitable<void> Serve(Impl* self, std::shared_ptr<Tunnel> t) {
        auto token = asio::as_tuple(asio::use_awaitable);
        std::string head;
        // Reads up to the blank line with a 16 KiB limit; a longer head or a closed connection
        // ends Serve. The read may also take bytes past the head, and those are forwarded later.
        auto [rec, head_len] = co_await asio::async_read_until(
            t->client, asio::dynamic_buffer(head, 16 * 1024), "\r\n\r\n", token);
        if (rec) co_return;
        std::string_view first = std::string_view(head).substr(0, head.find("\r\n"));
        auto reply = [&](std::string status) -> asio::awaitable<void> {
            std::string text =
                "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(t->client, asio::buffer(text), token);
            t->CloseBoth();
        };
        if (!first.starts_with("CONNECT ")) {
            co_await reply("405 Method Not Allowed");
            co_return;
        }
        // "CONNECT host:443 HTTP/1.1" gives the target "host:443", the text between the method and
        // the next space.
        std::string target(first.substr(8, first.find(' ', 8) - 8));
        std::size_t index = 0;
        {
            std::lock_guard lock(self->mu);
            // The entry is recorded before any refusal, so refused and failed requests are listed
            // with connected false.
            self->tunnels.push_back(
                {target, std::string(HeaderValue(head, "Proxy-Authorization")), false});
            index = self->tunnels.size() - 1;
        }
        // A non-zero reject_status answers every request with that status; 407 gives "407
        // Refused".
        if (self->options.reject_status != 0) {
            co_await reply(std::to_string(self->options.reject_status) + " Refused");
            co_return;
        }
        std::string host;
        std::string port;
        // The split is at the last colon so IPv6 works: "[::1]:443" gives port "443" and, once the
        // brackets are stripped, host "::1".
        if (auto colon = target.rfind(':'); colon != std::string::npos) {
            host = target.substr(0, colon);
            port = target.substr(colon + 1);
        }
        if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        // host_map rewrites the requested host before resolving; the recorded target keeps the
        // original text.
        if (auto it = self->options.host_map.find(host); it != self->options.host_map.end())
            host = it->second;
        tcp::resolver resolver(t->client.get_executor());
        auto [xec, results] = co_await resolver.async_resolve(host, port, token);
        if (xec) {
            co_await reply("502 Bad Gateway");
            co_return;
        }
        auto [cec, ep] = co_await asio::async_connect(t->upstream, results, token);
        if (cec) {
            co_await reply("502 Bad Gateway");
            co_return;
        }
        {
            std::lock_guard lock(self->mu);
            self->tunnels[index].connected = true;
        }
        std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(t->client, asio::buffer(ok), token);
        if (wec) co_return;
        // Bytes the client sent after the head in the same read are forwarded before piping
        // starts, which keeps their order.
        if (head.size() > head_len) {
            auto [fec, fn] = co_await asio::async_write(
                t->upstream, asio::buffer(head.data() + head_len, head.size() - head_len), token);
            if (fec) co_return;
        }
        asio::co_spawn(self->io.ioc(), Pipe(t, t->client, t->upstream), asio::detached);
        asio::co_spawn(self->io.ioc(), Pipe(t, t->upstream, t->client), asio::detached);
    }

    static asio::awaitable<void> Accept(Impl* self) {
        for (;;) {
            auto [ec, socket] =
                co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // Any accept error, including the one caused by closing the acceptor in the
            // destructor, ends the loop.
            if (ec) co_return;
            auto t = std::make_shared<Tunnel>(std::move(socket));
            // Expired entries are pruned on each accept, so live does not keep growing with closed
            // tunnels.
            std::erase_if(self->live, [](const std::weak_ptr<Tunnel>& w) { return w.expired(); });
            self->live.push_back(t);
            asio::co_spawn(self->io.ioc(), Serve(self, t), asio::detached);
        }
    }
};

ConnectProxy::ConnectProxy(ConnectProxyOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    Impl* impl = impl_.get();
    impl_->io.Call([impl] {
        // Port 0 lets the system pick a free port, which is read back into port.
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        impl->acceptor.open(ep.protocol());
        impl->acceptor.bind(ep);
        impl->acceptor.listen();
        impl->port = impl->acceptor.local_endpoint().port();
        asio::co_spawn(impl->io.ioc(), Impl::Accept(impl), asio::detached);
    });
}

ConnectProxy::~ConnectProxy() {
    Impl* impl = impl_.get();
    // Closing the acceptor and every live tunnel makes their pending operations fail, so the
    // coroutines can finish.
    impl_->io.Call([impl] {
        error_code ec;
        impl->acceptor.close(ec);
        for (auto& w : impl->live) {
            if (auto t = w.lock()) t->CloseBoth();
        }
    });
    impl_->io.Stop();
}

std::uint16_t ConnectProxy::port() const {
    return impl_->port;
}

std::string ConnectProxy::Url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<ProxyTunnel> ConnectProxy::Tunnels() const {
    // A copy taken under mu, because Serve adds and updates entries on the I/O thread.
    std::lock_guard lock(impl_->mu);
    return impl_->tunnels;
}

}  // namespace tavro::rig
