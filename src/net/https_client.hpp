#pragma once
// The HTTP(S) client of every outgoing request (caller-token check, update feed).
//
// - Every TLS handshake runs verifyServer (tls_verify.hpp); libcurl's own chain and name check
//   stays off. TLS session resumption is off, so each new connection gets a full check.
// - Never uses a proxy, whatever the environment says.
// - Connections are kept alive and reused: idle connections are pooled per origin and shared by
//   all threads, as many as were in use at once (up to max_idle_per_origin), so a steady load
//   makes no new connection; a thread gets back the connection it used last while that one is
//   idle. One client may be used from any number of threads at once.
// - Redirects (301, 302, 303, 307, 308) are followed up to 10 times, but never from https to
//   http; Authorization and Cookie headers go only to the origin (scheme, host and port) of the
//   request's own URL.
// - The time-out bounds the whole exchange, decoding of a compressed body included, and
//   max_body bounds the body as decoded, so a small compressed reply cannot grow without end.

#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls_verify.hpp"

namespace tavro::net {

struct HttpHeader {
    std::string name;
    std::string value;
};

inline constexpr std::size_t kUnlimitedBody = std::numeric_limits<std::size_t>::max();

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;  // sent when not empty
    // The whole exchange (connection, TLS, request, reply and body), redirects included. Zero
    // takes the client's default.
    std::chrono::milliseconds timeout{0};
    // The reply body is read up to this many bytes after decoding; the rest is not read
    // (HttpResponse::truncated).
    std::size_t max_body = kUnlimitedBody;
    // A body beyond max_body fails the request with an error that says the reply was too large,
    // instead of handing back its first max_body bytes.
    bool refuse_larger_body = false;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    bool truncated = false;           // the body went on beyond max_body
    std::vector<HttpHeader> headers;  // of the final reply, in arrival order
    std::string url;                  // of the final reply, after redirects

    // The first header of that name (ASCII case-insensitive), or the empty text.
    std::string_view Header(std::string_view name) const;
};

struct HttpError {
    enum class Kind {
        Url,        // the URL cannot be used (bad syntax, scheme other than http/https)
        Transport,  // name lookup, connection, I/O
        Tls,        // handshake or server certificate check
        Timeout,    // the request's time-out ran out
    };
    Kind kind = Kind::Transport;
    // Go-like: `Get "https://host/path": x509: certificate signed by unknown authority`.
    std::string message;
};

// The caller-token check's bound; the service keeps its own copy so tests can shorten it.
inline constexpr std::chrono::milliseconds kCallerTokenTimeout = std::chrono::seconds(30);
// The update check's bound on the whole exchange.
inline constexpr std::chrono::milliseconds kUpdateCheckTimeout = std::chrono::seconds(20);

class HttpsClient {
  public:
    struct Options {
        std::shared_ptr<const TrustConfig> trust;                 // null: TrustConfig::System()
        std::chrono::milliseconds timeout = kCallerTokenTimeout;  // for requests that give none
        // Kept connections per origin. The local API admits 256 connections, each with one
        // request at a time, so this many keep every request of a full load on a warm connection.
        std::size_t max_idle_per_origin = 256;
    };

    HttpsClient();
    explicit HttpsClient(Options options);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // Any status is a response; only a failure to get one is an error.
    std::expected<HttpResponse, HttpError> Do(const HttpRequest& request) const;

    std::expected<HttpResponse, HttpError> Get(
        std::string_view url, std::vector<HttpHeader> headers = {},
        std::chrono::milliseconds timeout = std::chrono::milliseconds{0},
        std::size_t max_body = kUnlimitedBody) const;

  private:
    struct Pool;
    Options options_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace tavro::net
