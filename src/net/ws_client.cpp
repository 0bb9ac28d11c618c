/*
 * A blocking WebSocket client built on Beast: each connection owns a Core with one I/O thread, and
 * every public call posts its work there and waits on a future. Dial parses the URL, picks a
 * proxy, builds a DialPlan, then runs an Opening (lookup, TCP, optional CONNECT, TLS, upgrade)
 * under a timer that ends it by closing the socket. The Stream interface hides whether the
 * WebSocket runs over plain TCP or TLS. Reads are serialized by read_mu and writes, pings and
 * close frames by write_mu, so one read and one write may overlap; failures become WsError texts
 * through OpError.
 */
#include "net/ws_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "net/outside_sockets.hpp"
#include "net/url_parts.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

namespace tavro::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using util::LowerFirst;

constexpr auto kCloseHandshakeTimeout = std::chrono::seconds(5);
// Returned by every call once Close has run, and by operations cut off by a socket this side
// closed.
constexpr std::string_view kUseOfClosed = "use of closed network connection";

const std::string& UserAgent() {
    static const std::string agent = "tavro-sign/" + std::string(util::Version);
    return agent;
}

WsError Err(WsError::Kind kind, std::string message) {
    WsError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

// Unknown codes (1004, 1014, application codes) get no name, and CloseError then leaves the
// parentheses out.
std::string_view CloseCodeName(std::uint16_t code) {
    switch (code) {
        case 1000:
            return "normal";
        case 1001:
            return "going away";
        case 1002:
            return "protocol error";
        case 1003:
            return "unsupported data";
        case 1005:
            return "no status";
        case 1006:
            return "abnormal closure";
        case 1007:
            return "invalid payload data";
        case 1008:
            return "policy violation";
        case 1009:
            return "message too big";
        case 1010:
            return "mandatory extension missing";
        case 1011:
            return "internal server error";
        case 1012:
            return "service restart";
        case 1013:
            return "try again later";
        case 1015:
            return "TLS handshake error";
        default:
            return {};
    }
}

WsError CloseError(std::uint16_t code, std::string reason) {
    // Example: 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; 4000 with
    // no reason gives "websocket: close 4000".
    std::string text = fmt::format("websocket: close {}", code);
    if (auto name = CloseCodeName(code); !name.empty()) text += fmt::format(" ({})", name);
    if (!reason.empty()) text += ": " + reason;
    WsError e = Err(WsError::Kind::Closed, std::move(text));
    e.close_code = code;
    e.close_reason = std::move(reason);
    return e;
}

// Everything the opening needs, worked out before any I/O.
struct DialPlan {
    std::string url;
    std::string connect_host;  // the proxy or the server
    std::string connect_port;
    bool via_proxy = false;
    std::string tunnel_target;  // host:port for CONNECT
    std::string proxy_authorization;
    bool tls = false;
    std::string server_name;  // checked by verifyServer
    std::string sni;          // empty for an IP address, which is not sent as a name
    std::string host_header;
    std::string target;
    // Handed to read_message_max in Opened.
    std::size_t read_limit = 0;
};

// The WebSocket stream over TCP or TLS. The opening's TCP and proxy steps run on Socket(); the
// steps that depend on the stream type are virtual so that each Beast operation is compiled once
// per stream type, with a plain callback.
struct Stream {
    virtual ~Stream() = default;
    virtual tcp::socket& Socket() = 0;
    // Once connected, the socket counts among the process's connections to the outside until it
    // is closed.
    void Register() { outside_ = OutsideSocketCopy(Socket().native_handle()); }
    void Unregister() { outside_ = OutsideSocketCopy(); }
    virtual void AsyncTlsHandshake(const std::string& sni,
                                   std::function<void(error_code)> done) = 0;
    virtual void AsyncUpgrade(const DialPlan& plan, websocket::response_type& response,
                              std::function<void(error_code)> done) = 0;
    // Options of the open connection.
    virtual void Opened(std::size_t read_limit) = 0;
    virtual void CloseSocket() = 0;
    virtual void AsyncRead(beast::flat_buffer& buf, std::function<void(error_code)> done) = 0;
    virtual bool GotText() const = 0;
    virtual websocket::close_reason Reason() const = 0;
    virtual void AsyncWrite(bool text, std::string_view data,
                            std::function<void(error_code)> done) = 0;
    virtual void AsyncPing(const websocket::ping_data& payload,
                           std::function<void(error_code)> done) = 0;
    virtual void AsyncClose(const websocket::close_reason& reason,
                            std::function<void(error_code)> done) = 0;

  private:
    OutsideSocketCopy outside_;
};

// permessage-deflate is never offered, so the streams are compiled without it.
template <class Next>
class StreamImpl final : public Stream {
  public:
    // The arguments go to the websocket stream: the io_context for plain TCP, or the io_context
    // and SSL context for TLS, as Dial passes them.
    template <class... Args>
    explicit StreamImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    tcp::socket& Socket() override { return beast::get_lowest_layer(ws_); }

    void AsyncTlsHandshake(const std::string& sni, std::function<void(error_code)> done) override {
        if constexpr (std::is_same_v<Next, tcp::socket>) {
            (void)sni;
            // Plain TCP has no TLS step; the callback is posted rather than called so that it runs
            // after this call returns, like any asynchronous completion.
            asio::post(ws_.get_executor(), [done = std::move(done)] { done({}); });
        } else {
            // SNI is set only for names, since Dial leaves sni empty for an IP host; the
            // certificate check itself is verifyServer's, installed on the SSL context.
            if (!sni.empty())
                SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), sni.c_str());
            ws_.next_layer().async_handshake(asio::ssl::stream_base::client, std::move(done));
        }
    }

    void AsyncUpgrade(const DialPlan& plan, websocket::response_type& response,
                      std::function<void(error_code)> done) override {
        // The decorator adds the User-Agent to the upgrade request; host_header keeps the URL's
        // port as written and target always begins with "/".
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, UserAgent());
        }));
        ws_.async_handshake(response, plan.host_header, plan.target, std::move(done));
    }

    void Opened(std::size_t read_limit) override {
        websocket::stream_base::timeout opt{};
        opt.handshake_timeout = kCloseHandshakeTimeout;  // bounds the closing handshake from now on
        // No idle timeout and no keep-alive pings, so a silent connection stays open and a read
        // waits until data, a close or Close.
        opt.idle_timeout = websocket::stream_base::none();
        opt.keep_alive_pings = false;
        ws_.set_option(opt);
        // A message larger than this fails the read with message_too_big, which OpError reports as
        // "read limit exceeded".
        ws_.read_message_max(read_limit);
    }

    void CloseSocket() override {
        error_code ec;
        // Errors are ignored so that this can run more than once (timer, Close, destructor);
        // closing makes pending operations complete with an error.
        Socket().shutdown(tcp::socket::shutdown_both, ec);
        Socket().close(ec);
        Unregister();
    }

    void AsyncRead(beast::flat_buffer& buf, std::function<void(error_code)> done) override {
        ws_.async_read(buf, [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
    }
    bool GotText() const override { return ws_.got_text(); }
    websocket::close_reason Reason() const override { return ws_.reason(); }

    void AsyncWrite(bool text, std::string_view data,
                    std::function<void(error_code)> done) override {
        // Sets the opcode for this write; every write runs under write_mu, so no other write
        // changes the flag in between.
        ws_.text(text);
        ws_.async_write(asio::buffer(data.data(), data.size()),
                        [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
    }
    void AsyncPing(const websocket::ping_data& payload,
                   std::function<void(error_code)> done) override {
        ws_.async_ping(payload, std::move(done));
    }
    void AsyncClose(const websocket::close_reason& reason,
                    std::function<void(error_code)> done) override {
        ws_.async_close(reason, std::move(done));
    }

  private:
    websocket::stream<Next, false> ws_;
};

// The opening on the connection's I/O thread: name lookup, TCP, the proxy's CONNECT, TLS and
// the upgrade, one callback per step. The timer of Dial cuts it off by closing the socket; each
// step then reports the timeout instead of its own error.
class Opening : public std::enable_shared_from_this<Opening> {
  public:
    using Done = std::function<void(std::optional<WsError>)>;

    // Holds only references: Dial owns plan, resolver and flag, Core the stream and failure, and
    // Dial blocks until done runs and then drains the cancelled handlers.
    Opening(const DialPlan& plan, Stream& stream, tcp::resolver& resolver,
            const std::atomic<bool>& timed_out, const TlsFailure& tls, Done done)
        : plan_(plan),
          stream_(stream),
          resolver_(resolver),
          timed_out_(timed_out),
          tls_(tls),
          done_(std::move(done)) {}

    void Start() {
        // Each callback holds shared_from_this, keeping the Opening alive while an operation is
        // pending; Step skips the handler once finished.
        Step([&] {
            resolver_.async_resolve(
                plan_.connect_host, plan_.connect_port,
                [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                    self->Step([&] { self->Resolved(ec, results); });
                });
        });
    }

  private:
    void Resolved(error_code ec, const tcp::resolver::results_type& results) {
        // Checked first because after the timer closed the socket the step's own error would hide
        // the timeout.
        if (TimedOut()) return;
        if (ec) {
            // Example text: "dial tcp: lookup example.invalid: no such host".
            return Finish(
                Err(WsError::Kind::Dial,
                    fmt::format("dial tcp: lookup {}: {}", plan_.connect_host,
                                ec == asio::error::host_not_found ? std::string("no such host")
                                                                  : LowerFirst(ec.message()))));
        }
        asio::async_connect(stream_.Socket(), results,
                            [self = shared_from_this()](error_code cec, const tcp::endpoint&) {
                                self->Step([&] { self->Connected(cec); });
                            });
    }

    void Connected(error_code ec) {
        if (TimedOut()) return;
        if (ec) {
            return Finish(Err(WsError::Kind::Dial,
                              fmt::format("dial tcp {}:{}: connect: {}", plan_.connect_host,
                                          plan_.connect_port, LowerFirst(ec.message()))));
        }
        // The socket is registered once TCP is up, before any proxy or TLS step.
        stream_.Register();
        if (!plan_.via_proxy) return Tls();
        // Host repeats the tunnel target, e.g. "CONNECT [::1]:443 HTTP/1.1" with "Host:
        // [::1]:443".
        request_ = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", plan_.tunnel_target);
        if (!plan_.proxy_authorization.empty())
            request_ += "Proxy-Authorization: " + plan_.proxy_authorization + "\r\n";
        request_ += "\r\n";
        asio::async_write(stream_.Socket(), asio::buffer(request_),
                          [self = shared_from_this()](error_code wec, std::size_t) {
                              self->Step([&] { self->ProxyAsked(wec); });
                          });
    }

    void ProxyAsked(error_code ec) {
        if (TimedOut()) return;
        if (ec) return Finish(Err(WsError::Kind::Proxy, "proxy: " + LowerFirst(ec.message())));
        // The reply header is read up to the blank line, capped at 16 KiB; a longer header makes
        // async_read_until fail with not_found.
        asio::async_read_until(stream_.Socket(), asio::dynamic_buffer(reply_, 16 * 1024),
                               "\r\n\r\n",
                               [self = shared_from_this()](error_code rec, std::size_t header_len) {
                                   self->Step([&] { self->ProxyAnswered(rec, header_len); });
                               });
    }

    void ProxyAnswered(error_code ec, std::size_t header_len) {
        if (TimedOut()) return;
        if (ec)
            return Finish(Err(WsError::Kind::Proxy,
                              "proxy: reading the CONNECT reply: " + LowerFirst(ec.message())));
        // Only the status is checked: "HTTP/1.1 200 Connection established" passes, while a 407
        // reply ends as "proxy: CONNECT h:443: 407 Proxy Authentication Required".
        std::string_view status_line = std::string_view(reply_).substr(0, reply_.find("\r\n"));
        // "HTTP/1.1 200 Connection established"
        auto sp = status_line.find(' ');
        std::string_view status =
            sp == std::string_view::npos ? std::string_view{} : status_line.substr(sp + 1);
        if (!status_line.starts_with("HTTP/") || !status.starts_with("200")) {
            return Finish(
                Err(WsError::Kind::Proxy, fmt::format("proxy: CONNECT {}: {}", plan_.tunnel_target,
                                                      status.empty() ? status_line : status)));
        }
        // async_read_until may read past the blank line; such bytes would belong to the tunnel but
        // reply_ is not passed on, so the dial ends instead.
        if (reply_.size() > header_len) {
            return Finish(
                Err(WsError::Kind::Proxy, "proxy: unexpected data after the CONNECT reply"));
        }
        Tls();
    }

    void Tls() {
        if (!plan_.tls) return Upgrade();
        stream_.AsyncTlsHandshake(plan_.sni, [self = shared_from_this()](error_code hec) {
            self->Step([&] { self->TlsDone(hec); });
        });
    }

    void TlsDone(error_code ec) {
        if (TimedOut()) return;
        if (ec) {
            // The text verifyServer left in TlsFailure replaces OpenSSL's generic error when there
            // is one.
            std::string text = tls_.Get();
            return Finish(
                Err(WsError::Kind::Tls, text.empty() ? "tls: " + LowerFirst(ec.message()) : text));
        }
        Upgrade();
    }

    void Upgrade() {
        stream_.AsyncUpgrade(plan_, response_, [self = shared_from_this()](error_code uec) {
            self->Step([&] { self->Upgraded(uec); });
        });
    }

    void Upgraded(error_code ec) {
        if (TimedOut()) return;
        if (ec) {
            // A declined upgrade or a status other than 101 gives the fixed text; other upgrade
            // errors keep Beast's message.
            if (ec == websocket::error::upgrade_declined || response_.result_int() != 101) {
                return Finish(Err(WsError::Kind::Handshake, "websocket: bad handshake"));
            }
            return Finish(Err(WsError::Kind::Handshake, "websocket: " + LowerFirst(ec.message())));
        }
        // The open connection's limits are set only now, so during the opening only Dial's timer
        // bounds the handshake.
        stream_.Opened(plan_.read_limit);
        Finish(std::nullopt);
    }

    bool TimedOut() {
        // Once the flag is set each later step ends with the timeout text, whatever error the
        // closed socket produced.
        if (!timed_out_) return false;
        Finish(Err(WsError::Kind::Timeout, "websocket: opening handshake timed out"));
        return true;
    }

    void Finish(std::optional<WsError> result) {
        // done_ runs at most once, even when a step, a throw and the timeout all try to finish.
        if (finished_) return;
        finished_ = true;
        done_(std::move(result));
    }

    // A step that throws ends the dial.
    template <class F>
    void Step(F f) {
        // After finishing, handlers that complete late do nothing.
        if (finished_) return;
        try {
            f();
        } catch (...) {
            Finish(Err(WsError::Kind::Dial, "websocket: dial failed"));
        }
    }

    const DialPlan& plan_;
    Stream& stream_;
    tcp::resolver& resolver_;
    const std::atomic<bool>& timed_out_;
    const TlsFailure& tls_;
    Done done_;
    bool finished_ = false;
    // A member because async_write reads it until the write completes.
    std::string request_;
    std::string reply_;
    websocket::response_type response_;
};

}  // namespace

// One connection's state, shared by WsConn and its I/O thread; the stream is touched only on that
// thread, so it needs no lock of its own.
struct WsConn::Core {
    asio::io_context ioc{1};
    // Keeps run() from returning while nothing is pending between calls; the destructor resets it
    // so the thread can end.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::unique_ptr<asio::ssl::context> ssl_ctx;
    std::unique_ptr<Stream> stream;
    // Shared with the state InstallVerifyServer keeps on the SSL context, so a failed check's text
    // reaches Opening.
    std::shared_ptr<TlsFailure> tls_failure = std::make_shared<TlsFailure>();
    std::string proxy_used;
    std::chrono::milliseconds write_timeout = kWsWriteTimeout;
    beast::flat_buffer read_buf;  // only under read_mu
    std::mutex read_mu;
    std::mutex write_mu;
    // Set by Close; checked before each call and by OpError, which then reports "use of closed
    // network connection".
    std::atomic<bool> closed{false};
    // Set when run() returns; the destructor waits on it with a limit.
    std::promise<void> stopped;
    std::thread thread;

    void Start() {
        thread = std::thread([this] {
            ioc.run();
            stopped.set_value();
        });
    }

    ~Core() {
        if (!thread.joinable()) return;
        // Closing the socket on the I/O thread aborts pending operations, after which run()
        // returns once the work guard is gone.
        asio::post(ioc, [this] {
            if (stream) stream->CloseSocket();
        });
        work.reset();
        // Every operation ends once the socket is closed; a name lookup still running is not
        // waited for beyond a few seconds.
        if (stopped.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            ioc.stop();
        thread.join();
    }

    // Starts an operation on the I/O thread and waits for its result.
    template <class T, class Start>
    T Run(Start start) {
        // The caller blocks on future.get, so Run must not be called from the I/O thread itself or
        // it never returns; the promise is shared so the callback can be copied.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::post(ioc, [start = std::move(start), promise]() mutable {
            start([promise](T value) { promise->set_value(std::move(value)); });
        });
        return future.get();
    }

    // One write on the I/O thread, cut off by closing the socket when it outlasts write_timeout.
    template <class Op>
    std::expected<void, WsError> TimedWrite(Op op) {
        using Result = std::expected<void, WsError>;
        return Run<Result>([this, op = std::move(op)](auto done) mutable {
            // Timer and expired flag are shared by both handlers. Example: with a 10 s
            // write_timeout and a peer that stops reading, the timer closes the socket after 10 s,
            // the write fails, and expired turns that into "websocket: write timeout"; the
            // connection stays closed afterwards.
            auto timer = std::make_shared<asio::steady_timer>(ioc, write_timeout);
            auto expired = std::make_shared<bool>(false);
            timer->async_wait([this, expired](error_code ec) {
                if (ec) return;  // cancelled: the write ended first
                *expired = true;
                stream->CloseSocket();
            });
            op([this, done, timer, expired](error_code ec) {
                timer->cancel();
                if (*expired)
                    return done(
                        std::unexpected(Err(WsError::Kind::Timeout, "websocket: write timeout")));
                if (ec) return done(std::unexpected(OpError(ec)));
                done({});
            });
        });
    }

    // Order matters: closed wins over every code, so failures caused by Close read "use of closed
    // network connection".
    WsError OpError(error_code ec) const {
        if (closed) return Err(WsError::Kind::Io, std::string(kUseOfClosed));
        if (ec == websocket::error::closed) {
            auto reason = stream->Reason();
            // A close frame without a code is reported as 1005, "no status".
            std::uint16_t code = reason.code == websocket::close_code::none
                                     ? 1005
                                     : static_cast<std::uint16_t>(reason.code);
            return CloseError(code, std::string(reason.reason.data(), reason.reason.size()));
        }
        // The peer dropping the connection without a close frame reads as close 1006 "unexpected
        // EOF".
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
            ec == beast::http::error::end_of_stream) {
            return CloseError(1006, "unexpected EOF");
        }
        if (ec == websocket::error::message_too_big || ec == beast::http::error::body_limit) {
            return Err(WsError::Kind::Io, "websocket: read limit exceeded");
        }
        // These come from a socket closed by this side (timeout or CloseSocket) while the
        // operation ran.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            return Err(WsError::Kind::Io, std::string(kUseOfClosed));
        }
        return Err(WsError::Kind::Io, LowerFirst(ec.message()));
    }
};

WsConn::WsConn(std::unique_ptr<Core> core) : core_(std::move(core)) {}

WsConn::~WsConn() = default;

const std::string& WsConn::ProxyUsed() const {
    return core_->proxy_used;
}

std::expected<std::shared_ptr<WsConn>, WsError> WsConn::Dial(std::string_view url,
                                                             const WsDialOptions& options) {
    auto parts = ParseUrl(url);
    // Only ws and wss URLs with a host are accepted; anything ParseUrl refuses gets the same text.
    if (!parts || (parts->scheme != "ws" && parts->scheme != "wss") || parts->host.empty()) {
        return std::unexpected(Err(WsError::Kind::Url, "malformed ws or wss URL"));
    }
    const ProxyConfig proxy_config =
        options.proxy ? *options.proxy : ProxyConfig::FromEnvironment();
    // An error from ProxyFor fails the dial; an empty result means a direct connection.
    auto proxy = proxy_config.ProxyFor(url);
    if (!proxy) return std::unexpected(Err(WsError::Kind::Url, proxy.error()));

    DialPlan plan;
    plan.url = std::string(url);
    plan.tls = parts->scheme == "wss";
    plan.server_name = parts->host;
    // SNI carries no IP address, but server_name keeps it so that verifyServer checks the address
    // against the certificate.
    plan.sni = parts->host_is_ip ? std::string() : parts->host;
    plan.host_header = parts->host_header;
    plan.target = parts->target;
    plan.read_limit = options.read_limit;
    if (*proxy) {
        const UrlParts& p = **proxy;
        // Only plain-http proxies are supported; both ws and wss go through a CONNECT tunnel.
        if (p.scheme != "http")
            return std::unexpected(Err(WsError::Kind::Url, "proxy: unknown scheme: " + p.scheme));
        if (p.host.empty())
            return std::unexpected(Err(WsError::Kind::Url, "proxy: no host in the proxy URL"));
        plan.via_proxy = true;
        plan.connect_host = p.host;
        plan.connect_port = p.port;
        plan.tunnel_target = parts->HostPort();
        // Credentials are sent only when the proxy URL has a password, even an empty one as in
        // "user:@proxy".
        if (p.has_userinfo && p.has_password)
            plan.proxy_authorization = "Basic " + util::Base64Encode(p.user + ":" + p.password);
    } else {
        plan.connect_host = parts->host;
        plan.connect_port = parts->port;
    }

    auto core = std::make_unique<Core>();
    if (plan.via_proxy) core->proxy_used = plan.connect_host + ":" + plan.connect_port;
    core->write_timeout = options.write_timeout;
    if (plan.tls) {
        // Each TLS connection gets its own SSL context, so the server name and failure slot that
        // InstallVerifyServer installs belong to it alone.
        core->ssl_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        InstallVerifyServer(core->ssl_ctx->native_handle(),
                            options.trust ? options.trust : TrustConfig::System(), plan.server_name,
                            core->tls_failure);
        core->stream =
            std::make_unique<StreamImpl<asio::ssl::stream<tcp::socket>>>(core->ioc, *core->ssl_ctx);
    } else {
        core->stream = std::make_unique<StreamImpl<tcp::socket>>(core->ioc);
    }
    try {
        // std::thread throws system_error when no thread can be started.
        core->Start();
    } catch (const std::system_error& e) {
        return std::unexpected(Err(WsError::Kind::Io, e.what()));
    }

    // The opening runs on the connection's I/O thread; the timer cuts it off by closing the socket.
    tcp::resolver resolver(core->ioc);
    // These live on Dial's stack yet are used by handlers on the I/O thread, which is why Dial
    // waits below until none can still run.
    asio::steady_timer timer(core->ioc);
    std::atomic<bool> timed_out{false};
    std::promise<std::optional<WsError>> opened;
    auto opened_future = opened.get_future();
    Core* c = core.get();
    // Timer and Opening start on the I/O thread, so the timer handler and the steps never run at
    // once.
    asio::post(core->ioc, [&] {
        timer.expires_after(options.handshake_timeout);
        timer.async_wait([&](error_code ec) {
            if (ec) return;  // cancelled: the opening ended first
            timed_out = true;
            resolver.cancel();
            // Cancelling the lookup and closing the socket end the pending step with an error,
            // which Opening reports as the timeout since the flag is already set.
            c->stream->CloseSocket();
        });
        std::make_shared<Opening>(plan, *c->stream, resolver, timed_out, *c->tls_failure,
                                  [&](std::optional<WsError> result) {
                                      timer.cancel();
                                      opened.set_value(std::move(result));
                                  })
            ->Start();
    });
    std::optional<WsError> failed = opened_future.get();
    // The timer's and the resolver's handlers must be gone before they are destroyed here.
    c->Run<bool>([&](auto done) {
        timer.cancel();
        resolver.cancel();
        done(true);
    });
    // A second round trip: handlers cancelled in the first are queued before it, so they have run
    // when this returns.
    c->Run<bool>([](auto done) { done(true); });  // runs after the cancelled handlers
    // On failure core is destroyed on return, which closes the socket and stops the thread.
    if (failed) return std::unexpected(std::move(*failed));
    return std::shared_ptr<WsConn>(new WsConn(std::move(core)));
}

std::expected<WsMessage, WsError> WsConn::Read() {
    using Result = std::expected<WsMessage, WsError>;
    // One read at a time; the buffer is cleared before and after, so a failed read leaves nothing
    // behind for the next.
    std::lock_guard lock(core_->read_mu);
    if (core_->closed) return std::unexpected(Err(WsError::Kind::Io, std::string(kUseOfClosed)));
    Core* c = core_.get();
    return c->Run<Result>([c](auto done) {
        c->read_buf.clear();
        c->stream->AsyncRead(c->read_buf, [c, done](error_code ec) {
            if (ec) {
                done(std::unexpected(c->OpError(ec)));
                return;
            }
            WsMessage msg;
            msg.type = c->stream->GotText() ? WsMessageType::Text : WsMessageType::Binary;
            // The whole message, fragments joined, at most read_limit bytes.
            msg.data = beast::buffers_to_string(c->read_buf.data());
            c->read_buf.clear();
            done(std::move(msg));
        });
    });
}

namespace {
using VoidResult = std::expected<void, WsError>;
}

std::expected<void, WsError> WsConn::WriteText(std::string_view text) {
    std::lock_guard lock(core_->write_mu);
    if (core_->closed) return std::unexpected(Err(WsError::Kind::Io, std::string(kUseOfClosed)));
    Core* c = core_.get();
    // text is a view; TimedWrite blocks until the write ends, so the caller's data outlives it.
    return c->TimedWrite(
        [c, text](auto finished) { c->stream->AsyncWrite(true, text, std::move(finished)); });
}

std::expected<void, WsError> WsConn::WriteBinary(std::string_view data) {
    std::lock_guard lock(core_->write_mu);
    if (core_->closed) return std::unexpected(Err(WsError::Kind::Io, std::string(kUseOfClosed)));
    Core* c = core_.get();
    return c->TimedWrite(
        [c, data](auto finished) { c->stream->AsyncWrite(false, data, std::move(finished)); });
}

std::expected<void, WsError> WsConn::WriteJSON(std::string_view json) {
    std::string text;
    text.reserve(json.size() + 1);
    text.append(json);
    // A newline follows the JSON, so "{}" goes out as "{}\n".
    text.push_back('\n');
    return WriteText(text);
}

std::expected<void, WsError> WsConn::Ping(std::string_view payload) {
    // A ping's payload must fit ping_data's capacity; a longer one fails before any I/O.
    if (payload.size() > websocket::ping_data::static_capacity) {
        return std::unexpected(Err(WsError::Kind::Io, "websocket: invalid control frame"));
    }
    std::lock_guard lock(core_->write_mu);
    if (core_->closed) return std::unexpected(Err(WsError::Kind::Io, std::string(kUseOfClosed)));
    websocket::ping_data data(payload.data(), payload.size());
    Core* c = core_.get();
    return c->TimedWrite(
        [c, &data](auto finished) { c->stream->AsyncPing(data, std::move(finished)); });
}

std::expected<void, WsError> WsConn::WriteClose(std::uint16_t code, std::string_view reason) {
    std::lock_guard lock(core_->write_mu);
    if (core_->closed) return std::unexpected(Err(WsError::Kind::Io, std::string(kUseOfClosed)));
    websocket::close_reason cr(static_cast<websocket::close_code>(code),
                               reason.substr(0, websocket::reason_string::static_capacity));
    Core* c = core_.get();
    // No write timer here; Opened's handshake_timeout bounds the closing handshake.
    return c->Run<VoidResult>([c, &cr](auto done) {
        c->stream->AsyncClose(cr, [c, done](error_code ec) {
            // A closed error counts as success, since the connection is then closed anyway.
            if (ec && ec != websocket::error::closed) return done(std::unexpected(c->OpError(ec)));
            done({});
        });
    });
}

std::expected<void, WsError> WsConn::Close() {
    // exchange lets only the first Close through; any later call gets "use of closed network
    // connection".
    if (core_->closed.exchange(true))
        return std::unexpected(Err(WsError::Kind::Io, std::string(kUseOfClosed)));
    Core* c = core_.get();
    return c->Run<VoidResult>([c](auto done) {
        // No close frame is sent; closing the socket aborts a Read or write running on another
        // thread, and OpError then reports "use of closed network connection".
        c->stream->CloseSocket();
        done({});
    });
}

}  // namespace tavro::net
