#pragma once
// The server-certificate check of every outgoing TLS connection (HTTPS client and WebSocket
// client). It replaces OpenSSL's own chain and name check: the peer's leaf is verified against
// the root store, with our embedded extra intermediates and the peer's own extra certificates as
// the intermediates, for the server name asked for and for server authentication.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cert/x509.hpp"

namespace tavro::net {

using cert::X509Ptr;

struct X509StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Two public CA certificates (an intermediate and a cross-signed root) that servers we call
// leave out of the chains they send. Text outside the PEM blocks takes no part in decoding.
extern const std::string_view extraIntermediatesPEM;

// Every certificate of a PEM text, in order; other blocks and text around them are skipped.
// Fails when a CERTIFICATE block does not decode.
std::expected<std::vector<X509Ptr>, std::string> ParsePemCertificates(std::string_view pem);

// The trust material the check runs against: a root store and the shared intermediates. Built
// once, never changed afterwards, and shared by all connections and threads.
class TrustConfig {
  public:
    // The system's root store and the embedded extra intermediates; built on first use.
    static std::shared_ptr<const TrustConfig> System();

    // Custom roots and intermediates (tests use a private CA here).
    static std::shared_ptr<const TrustConfig> Make(X509StorePtr roots,
                                                   std::vector<X509Ptr> intermediates);

    X509_STORE* roots() const { return roots_.get(); }
    const std::vector<X509Ptr>& intermediates() const { return intermediates_; }

    TrustConfig(X509StorePtr roots, std::vector<X509Ptr> intermediates);

  private:
    X509StorePtr roots_;
    std::vector<X509Ptr> intermediates_;
};

// Checks the certificates a server sent (leaf first) for server_name (a DNS name or an IP
// address; IPv6 may be bracketed). The peer's extra certificates are added to a private copy
// of the intermediates for this call only. Error texts follow Go's crypto/x509 wording, e.g.
// "x509: certificate signed by unknown authority".
std::expected<void, std::string> verifyServer(const TrustConfig& trust,
                                              std::string_view server_name,
                                              std::span<X509* const> peer_chain);

// Where a failed check leaves its text, so that the connection's owner can report it instead
// of OpenSSL's generic "certificate verify failed".
class TlsFailure {
  public:
    void Set(std::string text) {
        std::lock_guard lock(mu_);
        text_ = std::move(text);
    }
    std::string Get() const {
        std::lock_guard lock(mu_);
        return text_;
    }

  private:
    mutable std::mutex mu_;
    std::string text_;
};

// Makes every handshake of ctx run verifyServer for server_name instead of OpenSSL's own
// verification (which stays unused whatever else was configured), and turns TLS session
// resumption off so that every connection gets a full handshake and a full check. The state
// lives as long as ctx. Calling it again on the same ctx replaces the earlier state.
void InstallVerifyServer(SSL_CTX* ctx, std::shared_ptr<const TrustConfig> trust,
                         std::string server_name, std::shared_ptr<TlsFailure> failure = nullptr);

}  // namespace tavro::net
