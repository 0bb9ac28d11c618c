#include "net/https_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "net/url_parts.hpp"
#include "util/text.hpp"

#ifndef TAVRO_VERSION
#define TAVRO_VERSION "0"
#endif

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

// One easy handle and the connections it keeps open, for one origin.
struct Handle {
    std::unique_ptr<CURL, CurlFree> easy;
    TlsTarget tls;
};

CURLcode SslCtxCallback(CURL* /*curl*/, void* ssl_ctx, void* userptr) {
    auto* target = static_cast<TlsTarget*>(userptr);
    InstallVerifyServer(static_cast<SSL_CTX*>(ssl_ctx), target->trust, target->host,
                        target->failure);
    return CURLE_OK;
}

struct BodySink {
    std::string body;
    std::size_t max = kUnlimitedBody;
    bool truncated = false;
    Clock::time_point deadline = Clock::time_point::max();
    bool late = false;  // the deadline passed while the body came in
    std::vector<HttpHeader> headers;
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

std::string LowerFirst(std::string s) {
    if (!s.empty()) s[0] = AsciiLower(s[0]);
    return s;
}

}  // namespace

struct HttpsClient::Pool {
    std::mutex mu;
    std::unordered_map<std::string, std::vector<std::unique_ptr<Handle>>> idle;

    std::unique_ptr<Handle> Take(const std::string& origin) {
        {
            std::lock_guard lock(mu);
            auto it = idle.find(origin);
            if (it != idle.end() && !it->second.empty()) {
                // Most recently used first: its connection is the likeliest to be still open.
                auto h = std::move(it->second.back());
                it->second.pop_back();
                return h;
            }
        }
        auto h = std::make_unique<Handle>();
        h->easy.reset(curl_easy_init());
        if (!h->easy) return nullptr;
        return h;
    }

    void Give(const std::string& origin, std::unique_ptr<Handle> h, std::size_t max_idle) {
        std::unique_ptr<Handle> drop;
        {
            std::lock_guard lock(mu);
            auto& list = idle[origin];
            if (list.size() < max_idle) {
                list.push_back(std::move(h));
            } else {
                drop = std::move(h);
            }
        }
        // A surplus handle closes its connections outside the lock.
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
    using HttpErrorKind = HttpError::Kind;
    const auto timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
    const auto deadline = Clock::now() + timeout;

    std::string method = request.method.empty() ? "GET" : request.method;
    std::string url = request.url;
    std::string body = request.body;
    std::vector<HttpHeader> headers = request.headers;
    std::string initial_origin;
    bool sensitive_dropped = false;

    for (int hop = 0;; ++hop) {
        auto parts = ParseUrl(url);
        if (!parts) {
            // Go accepts a relative reference here and then refuses its (empty) scheme.
            auto ref = boost::urls::parse_uri_reference(url);
            if (ref) {
                return std::unexpected(
                    MakeError(HttpErrorKind::Url, method, url,
                              fmt::format("unsupported protocol scheme {}", Quote(ref->scheme()))));
            }
            return std::unexpected(HttpError{
                HttpErrorKind::Url, fmt::format("parse {}: {}", Quote(url), parts.error())});
        }
        if (parts->scheme != "http" && parts->scheme != "https") {
            return std::unexpected(
                MakeError(HttpErrorKind::Url, method, url,
                          fmt::format("unsupported protocol scheme {}", Quote(parts->scheme))));
        }
        if (parts->host.empty())
            return std::unexpected(
                MakeError(HttpErrorKind::Url, method, url, "http: no Host in request URL"));
        if (hop == 0) initial_origin = OriginOf(*parts);

        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0)
            return std::unexpected(MakeError(HttpErrorKind::Timeout, method, url, kHeaderTimeout));

        const std::string origin = parts->scheme + "://" + parts->HostPort();
        std::unique_ptr<Handle> handle = pool_->Take(origin);
        if (!handle)
            return std::unexpected(
                MakeError(HttpErrorKind::Transport, method, url, "cannot make a curl handle"));
        CURL* easy = handle->easy.get();
        curl_easy_reset(easy);  // keeps the handle's open connections
        handle->tls.trust = options_.trust;
        handle->tls.host = parts->host;
        handle->tls.failure = std::make_shared<TlsFailure>();

        SlistPtr header_list;
        auto add_header = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
            if (next != nullptr) {
                (void)header_list.release();
                header_list.reset(next);
            }
        };
        bool has_accept = false;
        for (const auto& h : headers) {
            if (EqualFold(h.name, "Accept")) has_accept = true;
            // curl drops "Name:" with an empty value; "Name;" sends it empty.
            add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
        }
        if (!has_accept) add_header("Accept:");  // no default Accept line of curl's own
        add_header("Expect:");

        BodySink sink;
        sink.max = request.max_body;
        sink.deadline = deadline;
        char errbuf[CURL_ERROR_SIZE] = {};

        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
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
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &handle->tls);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "tavro-sign/" TAVRO_VERSION);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, WriteHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        const CURLcode rc = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        long os_errno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        std::string redirect;
        if (char* r = nullptr;
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &r) == CURLE_OK && r != nullptr)
            redirect = r;
        const std::string tls_failure = handle->tls.failure->Get();
        handle->tls.failure.reset();
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        pool_->Give(origin, std::move(handle), options_.max_idle_per_origin);

        if (rc == CURLE_WRITE_ERROR && sink.late) {
            return std::unexpected(MakeError(HttpErrorKind::Timeout, method, url, kBodyTimeout));
        }
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
            const std::string curl_text =
                errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            if (!tls_failure.empty())
                return std::unexpected(MakeError(HttpErrorKind::Tls, method, url, tls_failure));
            switch (rc) {
                case CURLE_OPERATION_TIMEDOUT:
                    return std::unexpected(MakeError(HttpErrorKind::Timeout, method, url,
                                                     status > 0 ? kBodyTimeout : kHeaderTimeout));
                case CURLE_COULDNT_RESOLVE_HOST:
                    return std::unexpected(
                        MakeError(HttpErrorKind::Transport, method, url,
                                  fmt::format("dial tcp: lookup {}: no such host", parts->host)));
                case CURLE_COULDNT_CONNECT:
                    return std::unexpected(MakeError(
                        HttpErrorKind::Transport, method, url,
                        fmt::format("dial tcp {}: connect: {}", parts->HostPort(),
                                    os_errno != 0
                                        ? LowerFirst(std::strerror(static_cast<int>(os_errno)))
                                        : curl_text)));
                case CURLE_SSL_CONNECT_ERROR:
                case CURLE_PEER_FAILED_VERIFICATION:
                case CURLE_SSL_CERTPROBLEM:
                case CURLE_SSL_CIPHER:
                    return std::unexpected(MakeError(HttpErrorKind::Tls, method, url, curl_text));
                default:
                    return std::unexpected(
                        MakeError(HttpErrorKind::Transport, method, url, curl_text));
            }
        }

        const bool is_redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (is_redirect && !redirect.empty()) {
            if (hop >= 9) {
                return std::unexpected(MakeError(HttpErrorKind::Transport, method, redirect,
                                                 "stopped after 10 redirects"));
            }
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                if (method != "HEAD") method = "GET";
                body.clear();
                std::erase_if(headers, [](const HttpHeader& h) {
                    return EqualFold(h.name, "Content-Type") || EqualFold(h.name, "Content-Length");
                });
            }
            auto next = ParseUrl(redirect);
            // Once on https, never back to plain http: the request and its reply would travel in
            // clear text and could be read or forged on the way.
            if (parts->scheme == "https" && next && next->scheme == "http") {
                return std::unexpected(MakeError(HttpErrorKind::Transport, method, redirect,
                                                 "refusing a redirect from https to http"));
            }
            if (sensitive_dropped || !next || OriginOf(*next) != initial_origin) {
                // Once dropped, credentials stay dropped even if a later hop comes back.
                sensitive_dropped = true;
                std::erase_if(headers,
                              [](const HttpHeader& h) { return IsSensitiveHeader(h.name); });
            }
            url = std::move(redirect);
            continue;
        }

        HttpResponse out;
        out.status = status;
        out.body = std::move(sink.body);
        out.truncated = sink.truncated;
        out.headers = std::move(sink.headers);
        out.url = url;
        return out;
    }
}

}  // namespace tavro::net
