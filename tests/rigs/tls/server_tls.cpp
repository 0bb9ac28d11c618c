/*
 * Builds the server TLS context used by the rig servers, and matches recorded request headers by
 * name. MakeServerContext loads the identity's certificate, key and chain into a fresh tls_server
 * context, then switches session resumption on or off. Both lookup members of RecordedRequest
 * share one ASCII case-folding comparison.
 */
#include "rigs/tls/server_tls.hpp"

#include <openssl/ssl.h>

#include <stdexcept>

#include "rigs/tls/recorded_request.hpp"

namespace tavro::rig {

std::unique_ptr<boost::asio::ssl::context> MakeServerContext(const ServerIdentity& identity,
                                                             bool offerResumption) {
    auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_use_certificate(native, identity.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(native, identity.key.get()) != 1) {
        throw std::runtime_error("rig: cannot use the server certificate");
    }
    // add1 takes its own reference, so the context keeps the chain certificates alive beyond
    // identity; they are sent after the leaf in the order given.
    for (const auto& c : identity.chain) SSL_CTX_add1_chain_cert(native, c.get());
    SSL_CTX_set_mode(native, SSL_MODE_NO_AUTO_CHAIN);
    if (offerResumption) {
        // Session IDs and tickets both on: the server resumes whatever session a client offers.
        static const unsigned char kContext[] = "tavro-rig";
        SSL_CTX_set_session_id_context(native, kContext, sizeof kContext - 1);
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
    } else {
        // With tickets and the server session cache both off, every handshake is a full one.
        SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    }
    return ctx;
}

namespace {
// Folds only A to Z, so other bytes, UTF-8 included, must match exactly; strings of different
// length never match.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}
}  // namespace

// The first match wins. A present but empty header also gives empty text, which HasHeader tells
// apart from an absent one.
std::string RecordedRequest::Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (EqualFold(k, name)) return v;
    }
    return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (EqualFold(k, name)) return true;
    }
    return false;
}

}  // namespace tavro::rig
