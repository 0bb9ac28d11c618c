#include "net/https_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "net/outside_sockets.hpp"
#include "net/url_parts.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

namespace tavro::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHeaderTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

using util::AsciiLower;
using util::LowerFirst;
using util::Quote;

bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// What the SSL_CTX callback needs for the connection being made: the host asked for and where
// to leave a failed check's text. Lives in the pooled handle, so its address is stable.
struct TlsTarget {
    std::shared_ptr<const TrustConfig> trust;
    std::string host;
    std::shared_ptr<TlsFailure> failure;
};

CURLcode SslCtxCallback(CURL* /*curl*/, void* ssl_ctx, void* userptr) {
    auto* target = static_cast<TlsTarget*>(userptr);
    InstallVerifyServer(static_cast<SSL_CTX*>(ssl_ctx), target->trust, target->host,
                        target->failure);
    return CURLE_OK;
}

// Every socket curl opens counts among the process's connections to the outside until curl
// closes it.
curl_socket_t OpenSocket(void* /*clientp*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    AddOutsideSocket(fd);
    return fd;
}

int CloseSocket(void* /*clientp*/, curl_socket_t fd) {
    RemoveOutsideSocket(fd);
    return ::close(fd);
}

struct BodySink {
    std::string body;
    std::size_t max = kUnlimitedBody;
    bool truncated = false;
    Clock::time_point deadline = Clock::time_point::max();
    bool late = false;  // the deadline passed while the body came in
    std::vector<HttpHeader> headers;

    void Start(std::size_t max_body, Clock::time_point until) {
        body.clear();
        headers.clear();
        max = max_body;
        deadline = until;
        truncated = false;
        late = false;
    }
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* sink = static_cast<BodySink*>(userdata);
    const std::size_t len = size * count;
    // curl looks at its own time-out only between reads; one read of a compressed body can
    // decode into many calls here, so the deadline is checked on each of them too.
    if (Clock::now() >= sink->deadline) {
        sink->late = true;
        return 0;
    }
    const std::size_t room = sink->max - sink->body.size();
    if (len > room) {
        sink->body.append(data, room);
        sink->truncated = true;
        return 0;  // stop reading: the caller wants no more
    }
    sink->body.append(data, len);
    return len;
}

std::size_t WriteHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* sink = static_cast<BodySink*>(userdata);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        sink->headers.clear();  // an interim (1xx) reply's headers are not the final reply's
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        sink->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * count;
}

std::string Op(std::string_view method) {
    if (method.empty()) return "Get";
    std::string out(method.substr(0, 1));
    out += AsciiLower(method.substr(1));
    return out;
}

HttpError MakeError(HttpError::Kind kind, std::string_view method, std::string_view url,
                    std::string_view detail) {
    return HttpError{kind, fmt::format("{} {}: {}", Op(method), Quote(url), detail)};
}

// Scheme, host and port: the unit that credentials are meant for.
std::string OriginOf(const UrlParts& parts) {
    return parts.scheme + "://" + AsciiLower(parts.HostPort());
}

bool IsSensitiveHeader(std::string_view name) {
    return EqualFold(name, "Authorization") || EqualFold(name, "Www-Authenticate") ||
           EqualFold(name, "Cookie") || EqualFold(name, "Cookie2");
}

const std::string& UserAgent() {
    static const std::string agent = fmt::format("tavro-sign/{}", util::Version);
    return agent;
}

// One easy handle for one origin, and the connection it keeps open. What every request shares is
// set once when the handle is made; a request sets only its URL, time-out, headers and method.
struct Handle {
    TlsTarget tls;
    BodySink sink;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    // The header lines of the last request, kept for the next one that sends the same.
    std::vector<HttpHeader> sent_headers;
    SlistPtr header_list;
    bool has_header_list = false;
    // Last, so that it goes first: closing its connection may still use the members above.
    std::unique_ptr<CURL, CurlFree> easy;
};

std::unique_ptr<Handle> MakeHandle(std::shared_ptr<const TrustConfig> trust, std::string host) {
    auto h = std::make_unique<Handle>();
    h->easy.reset(curl_easy_init());
    if (!h->easy) return nullptr;
    h->tls.trust = std::move(trust);
    h->tls.host = std::move(host);
    h->tls.failure = std::make_shared<TlsFailure>();
    CURL* easy = h->easy.get();
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Straight to the server: an empty proxy also keeps curl from reading *_proxy variables.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The library's own check is off; SslCtxCallback installs verifyServer on every connection.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, SslCtxCallback);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &h->tls);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, UserAgent().c_str());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &h->sink);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &h->sink);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, h->errbuf.data());
    return h;
}

bool SameHeaders(const std::vector<HttpHeader>& a, const std::vector<HttpHeader>& b) {
    return std::ranges::equal(a, b, [](const HttpHeader& x, const HttpHeader& y) {
        return x.name == y.name && x.value == y.value;
    });
}

// The request's header lines, built again only when they differ from the last request's.
void SetHeaders(Handle& h, const std::vector<HttpHeader>& headers) {
    if (h.has_header_list && SameHeaders(h.sent_headers, headers)) return;
    // curl keeps the list's address: let go of the old one only after pointing it at the new.
    SlistPtr list;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next != nullptr) {
            (void)list.release();
            list.reset(next);
        }
    };
    bool has_accept = false;
    for (const auto& f : headers) {
        if (EqualFold(f.name, "Accept")) has_accept = true;
        // curl drops "Name:" with an empty value; "Name;" sends it empty.
        add(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
    }
    if (!has_accept) add("Accept:");  // no default Accept line of curl's own
    add("Expect:");
    curl_easy_setopt(h.easy.get(), CURLOPT_HTTPHEADER, list.get());
    h.header_list = std::move(list);
    h.sent_headers = headers;
    h.has_header_list = true;
}

bool SendsBody(std::string_view method, std::string_view body) {
    return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// The handle keeps the previous request's method: back to a plain GET first, then this one's.
void SetMethod(CURL* easy, const std::string& method, const std::string& body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    if (SendsBody(method, body)) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

// What one hop of a request is: method, URL, headers and body, as redirects change them. The
// caller's headers and body are used in place until a redirect has to drop some of them.
class Exchange {
  public:
    explicit Exchange(const HttpRequest& request)
        : method_(request.method.empty() ? "GET" : request.method),
          url_(request.url),
          headers_(&request.headers),
          body_(&request.body) {}

    const std::string& method() const { return method_; }
    const std::string& url() const { return url_; }
    const std::vector<HttpHeader>& headers() const { return *headers_; }
    const std::string& body() const { return *body_; }

    void StartAt(const UrlParts& parts) { initial_origin_ = OriginOf(parts); }

    // Sets the next hop up after a redirect reply, or says why there is none.
    std::expected<void, HttpError> Redirect(int hop, long status, std::string location,
                                            const UrlParts& from) {
        if (hop >= 9) {
            return std::unexpected(MakeError(HttpError::Kind::Transport, method_, location,
                                             "stopped after 10 redirects"));
        }
        if (status == 303 || ((status == 301 || status == 302) && method_ == "POST")) {
            if (method_ != "HEAD") method_ = "GET";
            own_body_.clear();
            body_ = &own_body_;
            EraseHeaders([](const HttpHeader& h) {
                return EqualFold(h.name, "Content-Type") || EqualFold(h.name, "Content-Length");
            });
        }
        auto next = ParseUrl(location);
        // Once on https, never back to plain http: the request and its reply would travel in
        // clear text and could be read or forged on the way.
        if (from.scheme == "https" && next && next->scheme == "http") {
            return std::unexpected(MakeError(HttpError::Kind::Transport, method_, location,
                                             "refusing a redirect from https to http"));
        }
        if (sensitive_dropped_ || !next || OriginOf(*next) != initial_origin_) {
            // Once dropped, credentials stay dropped even if a later hop comes back.
            sensitive_dropped_ = true;
            EraseHeaders([](const HttpHeader& h) { return IsSensitiveHeader(h.name); });
        }
        url_ = std::move(location);
        return {};
    }

  private:
    template <class Pred>
    void EraseHeaders(Pred pred) {
        if (headers_ != &own_headers_) {
            own_headers_ = *headers_;
            headers_ = &own_headers_;
        }
        std::erase_if(own_headers_, pred);
    }

    std::string method_;
    std::string url_;
    const std::vector<HttpHeader>* headers_;
    const std::string* body_;
    std::vector<HttpHeader> own_headers_;
    std::string own_body_;
    std::string initial_origin_;
    bool sensitive_dropped_ = false;
};

// The URL as the client can use it: absolute, http or https, with a host.
std::expected<UrlParts, HttpError> ParseAndCheckUrl(std::string_view method,
                                                    const std::string& url) {
    auto parts = ParseUrl(url);
    if (!parts) {
        // Go accepts a relative reference here and then refuses its (empty) scheme.
        if (auto ref = boost::urls::parse_uri_reference(url)) {
            return std::unexpected(
                MakeError(HttpError::Kind::Url, method, url,
                          fmt::format("unsupported protocol scheme {}", Quote(ref->scheme()))));
        }
        return std::unexpected(HttpError{HttpError::Kind::Url,
                                         fmt::format("parse {}: {}", Quote(url), parts.error())});
    }
    if (parts->scheme != "http" && parts->scheme != "https") {
        return std::unexpected(
            MakeError(HttpError::Kind::Url, method, url,
                      fmt::format("unsupported protocol scheme {}", Quote(parts->scheme))));
    }
    if (parts->host.empty())
        return std::unexpected(
            MakeError(HttpError::Kind::Url, method, url, "http: no Host in request URL"));
    return std::move(*parts);
}

// Nearly every request goes to the same URL (the account endpoint), so each thread keeps the last
// URL it checked, parsed. One with credentials in it is not kept.
std::expected<UrlParts, HttpError> CheckUrl(std::string_view method, const std::string& url) {
    thread_local std::string last_url;
    thread_local UrlParts last_parts;
    if (!last_url.empty() && url == last_url) return last_parts;
    auto parts = ParseAndCheckUrl(method, url);
    if (parts && !parts->has_userinfo) {
        last_url = url;
        last_parts = *parts;
    }
    return parts;
}

// What one hop's transfer left: curl's result and what the reply said.
struct Transfer {
    CURLcode rc = CURLE_OK;
    long status = 0;
    long os_errno = 0;
    std::string redirect;
    std::string tls_failure;
    std::string curl_text;  // curl's own text of a failure
    BodySink reply;
};

// Points the handle at this hop (the URL escaped as a browser sends it) and runs the transfer.
void Perform(Handle& h, const Exchange& ex, std::size_t max_body, Clock::time_point deadline,
             std::chrono::milliseconds remaining, Transfer& out) {
    CURL* easy = h.easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, EscapeUrl(ex.url()).c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    SetHeaders(h, ex.headers());
    SetMethod(easy, ex.method(), ex.body());
    h.sink.Start(max_body, deadline);
    h.errbuf[0] = '\0';

    out.rc = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &out.os_errno);
    if (char* r = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &r) == CURLE_OK && r != nullptr)
        out.redirect = r;
    out.tls_failure = h.tls.failure->Get();
    if (!out.tls_failure.empty()) h.tls.failure->Set({});
    if (out.rc != CURLE_OK)
        out.curl_text = h.errbuf[0] != '\0' ? std::string(h.errbuf.data())
                                            : std::string(curl_easy_strerror(out.rc));
    out.reply.body = std::move(h.sink.body);
    out.reply.headers = std::move(h.sink.headers);
    out.reply.truncated = h.sink.truncated;
    out.reply.late = h.sink.late;
}

// The error a failed transfer stands for; none when its reply can be used (a body cut at the
// limit is a reply).
std::optional<HttpError> TransferError(const Transfer& t, std::string_view method,
                                       std::string_view url, const UrlParts& parts) {
    using Kind = HttpError::Kind;
    if (t.rc == CURLE_WRITE_ERROR && t.reply.late)
        return MakeError(Kind::Timeout, method, url, kBodyTimeout);
    if (t.rc == CURLE_OK || (t.rc == CURLE_WRITE_ERROR && t.reply.truncated)) return std::nullopt;
    if (!t.tls_failure.empty()) return MakeError(Kind::Tls, method, url, t.tls_failure);
    switch (t.rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return MakeError(Kind::Timeout, method, url,
                             t.status > 0 ? kBodyTimeout : kHeaderTimeout);
        case CURLE_COULDNT_RESOLVE_HOST:
            return MakeError(Kind::Transport, method, url,
                             fmt::format("dial tcp: lookup {}: no such host", parts.host));
        case CURLE_COULDNT_CONNECT:
            return MakeError(
                Kind::Transport, method, url,
                fmt::format("dial tcp {}: connect: {}", parts.HostPort(),
                            t.os_errno != 0
                                ? LowerFirst(std::strerror(static_cast<int>(t.os_errno)))
                                : t.curl_text));
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
            return MakeError(Kind::Tls, method, url, t.curl_text);
        default:
            return MakeError(Kind::Transport, method, url, t.curl_text);
    }
}

bool IsRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Idle handles per origin, most recently used last. Each keeps its connection open, so the pool
// holds as many connections as requests were in flight at once, up to max_idle_per_origin.
struct HttpsClient::Pool {
    struct Idle {
        std::thread::id last_user;  // the thread that gave it back; beside it, for a quick scan
        std::unique_ptr<Handle> handle;
    };
    std::mutex mu;
    std::unordered_map<std::string, std::vector<Idle>> idle;

    std::unique_ptr<Handle> Take(const std::string& origin, const Options& options,
                                 const std::string& host) {
        {
            std::lock_guard lock(mu);
            auto it = idle.find(origin);
            if (it != idle.end() && !it->second.empty()) {
                auto& list = it->second;
                // The handle this thread used last, if it is idle: a handle that moves between
                // threads brings curl's and OpenSSL's state of its connection into another core's
                // cache, which costs about a third of a request's CPU under load. Else the least
                // recently used one: where a thread has given back more than one, the one it does
                // not take again sinks there, so taking it leaves the others where they are.
                const auto self = std::this_thread::get_id();
                auto pick = std::find_if(list.rbegin(), list.rend(),
                                         [&](const Idle& i) { return i.last_user == self; });
                auto at = pick == list.rend() ? list.begin() : std::next(pick).base();
                auto h = std::move(at->handle);
                list.erase(at);
                return h;
            }
        }
        return MakeHandle(options.trust, host);
    }

    void Give(const std::string& origin, std::unique_ptr<Handle> h, std::size_t max_idle) {
        std::unique_ptr<Handle> drop;
        {
            std::lock_guard lock(mu);
            auto& list = idle[origin];
            if (list.size() < max_idle) {
                if (list.capacity() == 0) list.reserve(std::min<std::size_t>(max_idle, 16));
                list.push_back({std::this_thread::get_id(), std::move(h)});
            } else {
                drop = std::move(h);
            }
        }
        // A surplus handle closes its connection outside the lock.
    }
};

std::string_view HttpResponse::Header(std::string_view name) const {
    for (const auto& h : headers) {
        if (EqualFold(h.name, name)) return h.value;
    }
    return {};
}

HttpsClient::HttpsClient() : HttpsClient(Options{}) {}

HttpsClient::HttpsClient(Options options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!options_.trust) options_.trust = TrustConfig::System();
    if (options_.max_idle_per_origin == 0) options_.max_idle_per_origin = 1;
}

HttpsClient::~HttpsClient() = default;

std::expected<HttpResponse, HttpError> HttpsClient::Get(std::string_view url,
                                                        std::vector<HttpHeader> headers,
                                                        std::chrono::milliseconds timeout,
                                                        std::size_t max_body) const {
    HttpRequest req;
    req.url = std::string(url);
    req.headers = std::move(headers);
    req.timeout = timeout;
    req.max_body = max_body;
    return Do(req);
}

std::expected<HttpResponse, HttpError> HttpsClient::Do(const HttpRequest& request) const {
    const auto timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
    const auto deadline = Clock::now() + timeout;
    Exchange ex(request);

    for (int hop = 0;; ++hop) {
        auto parts = CheckUrl(ex.method(), ex.url());
        if (!parts) return std::unexpected(std::move(parts.error()));
        if (hop == 0) ex.StartAt(*parts);

        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0)
            return std::unexpected(
                MakeError(HttpError::Kind::Timeout, ex.method(), ex.url(), kHeaderTimeout));

        const std::string origin = parts->scheme + "://" + parts->HostPort();
        std::unique_ptr<Handle> handle = pool_->Take(origin, options_, parts->host);
        if (!handle)
            return std::unexpected(MakeError(HttpError::Kind::Transport, ex.method(), ex.url(),
                                             "cannot make a curl handle"));
        Transfer t;
        Perform(*handle, ex, request.max_body, deadline, remaining, t);
        pool_->Give(origin, std::move(handle), options_.max_idle_per_origin);

        if (auto error = TransferError(t, ex.method(), ex.url(), *parts))
            return std::unexpected(std::move(*error));
        if (t.reply.truncated && request.refuse_larger_body)
            return std::unexpected(MakeError(
                HttpError::Kind::Transport, ex.method(), ex.url(),
                fmt::format("reply body too large: more than {} bytes", request.max_body)));
        if (IsRedirect(t.status) && !t.redirect.empty()) {
            if (auto next = ex.Redirect(hop, t.status, std::move(t.redirect), *parts); !next)
                return std::unexpected(std::move(next.error()));
            continue;
        }

        HttpResponse out;
        out.status = t.status;
        out.body = std::move(t.reply.body);
        out.truncated = t.reply.truncated;
        out.headers = std::move(t.reply.headers);
        out.url = ex.url();
        return out;
    }
}

}  // namespace tavro::net
