#pragma once
// An HTTPS server on an ephemeral port for client tests: a fixed or computed reply per request,
// an optional delay, keep-alive, and a record of every request, TCP connection and TLS
// handshake. Replies too big to hold are streamed in chunks; a plain-HTTP variant stands for
// the place a hostile redirect points to. Stops with its destructor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rigs/tls/recorded_request.hpp"
#include "rigs/tls/test_pki.hpp"

namespace tavro::rig {

struct StubReply {
    StubReply() = default;
    StubReply(unsigned status_code, std::string body_text = {},
              std::vector<std::pair<std::string, std::string>> extra_headers = {},
              std::chrono::milliseconds delay_before = std::chrono::milliseconds{0},
              bool close_after = false)
        : status(status_code),
          body(std::move(body_text)),
          headers(std::move(extra_headers)),
          delay(delay_before),
          close(close_after) {}

    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before the reply is written
    bool close = false;                  // close the connection after this reply
    // With repeats > 0 the reply goes out with chunked transfer coding: body, then chunk repeats
    // times, each write waiting for the peer to take the previous one (a reader that stops ends
    // the stream).
    std::string chunk;
    std::uint64_t repeats = 0;
};

struct HttpsStubOptions {
    ServerIdentity identity;  // e.g. TestPki::Get().Identity(TestPki::Get().leaf)
    std::string bind_address = "127.0.0.1";
    bool offer_resumption = false;  // resume any session a client offers (see Resumed())
    bool plain = false;             // plain HTTP, no TLS; identity is not used
};

// A gzip file of `mebibytes` MiB of zero bytes, about 1 KiB per MiB: a decompression bomb for
// the price of its compressed bytes.
std::string GzipOfZeros(std::uint64_t mebibytes);
// text compressed as a gzip file.
std::string Gzip(std::string_view text);

class HttpsStub {
  public:
    explicit HttpsStub(HttpsStubOptions options);
    ~HttpsStub();
    HttpsStub(const HttpsStub&) = delete;
    HttpsStub& operator=(const HttpsStub&) = delete;

    std::uint16_t port() const;
    // "https://<host>:<port><path>" ("http://" when plain)
    std::string Url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

    // The reply to every later request (default: 200 with an empty body).
    void SetReply(StubReply reply);
    // A reply computed per request; runs on the server's thread.
    void SetHandler(std::function<StubReply(const RecordedRequest&)> handler);

    // From now on a reply waits until `count` requests wait for theirs, then all of them go out
    // together: exactly that many requests are in flight each time. 0 lets every reply go at once.
    void HoldRepliesFor(int count);

    std::vector<RecordedRequest> Requests() const;
    int Accepts() const;     // TCP connections accepted
    int Handshakes() const;  // TLS handshakes completed
    int Resumed() const;     // of those, the ones that resumed an earlier session

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::rig
