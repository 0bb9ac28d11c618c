/*
 * Checks a TLS server's certificate with OpenSSL in a fixed order (the leaf's validity, then its
 * host name or IP address, then its chain to trusted roots) and words each failure like
 * crypto/x509's messages. TrustConfig holds the root store and extra intermediates that all checks
 * share. verifyServer runs one check. InstallVerifyServer attaches per-context state to an
 * SSL_CTX, so that CertVerifyCallback runs verifyServer on that context's handshakes and records
 * the failure text in a TlsFailure. The same step turns off session reuse, so no handshake skips
 * the callback.
 */
#include "net/tls_verify.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

namespace tavro::net {
namespace {

// unique_ptr deleters for OpenSSL objects that each need their own free function.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct StackFree {
    // The stack borrows its certificates; only the stack itself is freed.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// ERR_get_error takes the oldest queued error, and the rest of the thread's queue is cleared, so a
// stale entry cannot show up in a later call's text. An empty queue gives "unknown error".
std::string OpenSslErrorText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// "[::1]" becomes "::1" and "example.com." becomes "example.com"; a lone "." is kept.
std::string_view NormalizeName(std::string_view name) {
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    return name;
}

// The copy gives inet_pton the NUL-terminated text it needs.
bool IsIpAddress(std::string_view host) {
    std::string h(host);
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

struct SubjectAltNames {
    std::vector<std::string> dns;
    std::vector<std::string> ips;
};

// The names feed only the error messages; matching itself is left to X509_check_host and
// X509_check_ip_asc. A certificate without the extension gives empty lists, and IP entries that
// are neither 4 nor 16 bytes are skipped.
SubjectAltNames ReadAltNames(X509* cert) {
    SubjectAltNames out;
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
        if (gn->type == GEN_DNS) {
            const ASN1_STRING* s = gn->d.dNSName;
            out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 ASN1_STRING_length(s));
        } else if (gn->type == GEN_IPADD) {
            const ASN1_STRING* s = gn->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = {};
            int len = ASN1_STRING_length(s);
            if (len == 4 || len == 16) {
                inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text,
                          sizeof text);
                out.ips.emplace_back(text);
            }
        }
    }
    return out;
}

std::string Rfc3339(const ASN1_TIME* t) {
    std::tm tm{};
    // "?" stands in the message when the time is missing or cannot be converted.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string NowRfc3339() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r gives UTC, matching the certificate times, without sharing a static buffer between
    // threads.
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The validity period of one certificate, worded as Go does.
std::expected<void, std::string> CheckValidity(X509* cert) {
    // X509_cmp_current_time gives -1 for a past time, 1 for a future time and 0 on error.
    // notBefore must lie in the past and notAfter in the future, so an unreadable time also fails.
    const ASN1_TIME* not_before = X509_get0_notBefore(cert);
    const ASN1_TIME* not_after = X509_get0_notAfter(cert);
    if (X509_cmp_current_time(not_before) >= 0) {
        return std::unexpected(fmt::format(
            "x509: certificate has expired or is not yet valid: current time {} is before {}",
            NowRfc3339(), Rfc3339(not_before)));
    }
    if (X509_cmp_current_time(not_after) <= 0) {
        return std::unexpected(fmt::format(
            "x509: certificate has expired or is not yet valid: current time {} is after {}",
            NowRfc3339(), Rfc3339(not_after)));
    }
    return {};
}

// Joins with ", " for the "valid for a, b, not c" messages.
std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

std::expected<void, std::string> CheckName(X509* leaf, std::string_view host) {
    std::string h(host);
    SubjectAltNames sans = ReadAltNames(leaf);
    // An IP literal is matched only against the IP subject alternative names, never against DNS
    // names.
    if (IsIpAddress(host)) {
        if (X509_check_ip_asc(leaf, h.c_str(), 0) == 1) return {};
        if (sans.ips.empty()) {
            return std::unexpected(fmt::format(
                "x509: cannot validate certificate for {} because it doesn't contain any IP SANs",
                host));
        }
        return std::unexpected(
            fmt::format("x509: certificate is valid for {}, not {}", Join(sans.ips), host));
    }
    // No fall-back to the subject's common name, and wildcards only as a whole left-most label.
    const unsigned flags =
        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    // X509_check_host gives 1 on a match; both 0 and a negative error result lead on to the
    // messages below.
    if (X509_check_host(leaf, h.data(), h.size(), flags, nullptr) == 1) return {};
    if (sans.dns.empty()) {
        return std::unexpected(fmt::format(
            "x509: certificate is not valid for any names, but wanted to match {}", host));
    }
    return std::unexpected(
        fmt::format("x509: certificate is valid for {}, not {}", Join(sans.dns), host));
}

// Maps OpenSSL's verify error codes to crypto/x509 wording. Every missing-issuer and
// untrusted-root case collapses into "signed by unknown authority"; unmapped codes keep OpenSSL's
// own text after "x509: ".
std::string ChainErrorText(X509_STORE_CTX* ctx) {
    int err = X509_STORE_CTX_get_error(ctx);
    switch (err) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return "x509: certificate signed by unknown authority";
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return "x509: certificate signed by unknown authority (possibly because of a signature "
                   "verification failure)";
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: {
            // Reruns CheckValidity on the certificate that failed, for a message with both times.
            // It falls back to the plain text when no certificate is current or the check now
            // passes.
            X509* cert = X509_STORE_CTX_get_current_cert(ctx);
            if (cert != nullptr) {
                auto v = CheckValidity(cert);
                if (!v) return v.error();
            }
            return "x509: certificate has expired or is not yet valid";
        }
        case X509_V_ERR_INVALID_PURPOSE:
            return "x509: certificate specifies an incompatible key usage";
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_INVALID_NON_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return "x509: certificate is not authorized to sign other certificates";
        default:
            return fmt::format("x509: {}", X509_verify_cert_error_string(err));
    }
}

// Per-context state of the installed check; owned by the SSL_CTX through its ex_data slot.
struct VerifyState {
    // Sharing ownership of trust keeps the roots alive as long as any context uses them. A null
    // failure means the error text is dropped.
    std::shared_ptr<const TrustConfig> trust;
    std::string server_name;
    std::shared_ptr<TlsFailure> failure;
};

void FreeVerifyState(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/,
                     long /*argl*/, void* /*argp*/) {
    // OpenSSL calls this when the SSL_CTX is freed, which is how the context releases the state it
    // owns.
    delete static_cast<VerifyState*>(ptr);
}

int StateIndex() {
    // Allocated once per process; C++ makes the static's initialization thread-safe. Every context
    // keeps its state in this one slot.
    static const int index =
        SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeVerifyState);
    return index;
}

// Runs in place of OpenSSL's X509_verify_cert on the client's handshake.
int CertVerifyCallback(X509_STORE_CTX* store_ctx, void* arg) {
    // arg is the pointer given to SSL_CTX_set_cert_verify_callback, the same object the context's
    // ex_data owns, so it lives as long as the context.
    const auto* state = static_cast<const VerifyState*>(arg);
    std::vector<X509*> peer;
    // On the client side the untrusted stack is the chain exactly as the server sent it, leaf
    // first.
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx); sent != nullptr) {
        for (int i = 0; i < sk_X509_num(sent); ++i) peer.push_back(sk_X509_value(sent, i));
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(store_ctx); leaf != nullptr) {
        // Without an untrusted stack, only the leaf is checked, and the chain must be built from
        // the shared intermediates.
        peer.push_back(leaf);
    }
    auto result = verifyServer(*state->trust, state->server_name, peer);
    if (result) {
        // Returning 1 with X509_V_OK accepts the chain; returning 0 with X509_V_ERR_CERT_REJECTED
        // fails the handshake, because SSL_VERIFY_PEER is set.
        X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
        return 1;
    }
    // The exact x509 text is recorded before the handshake fails, so the caller can report it
    // instead of the generic rejection code.
    if (state->failure) state->failure->Set(result.error());
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_REJECTED);
    return 0;
}

}  // namespace

std::expected<std::vector<X509Ptr>, std::string> ParsePemCertificates(std::string_view pem) {
    // Clearing first keeps an unrelated earlier error from being taken as this parse's failure.
    ERR_clear_error();
    // The memory BIO reads pem in place, which is valid because pem outlives bio within this call.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::unexpected(OpenSslErrorText());
    std::vector<X509Ptr> out;
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        // The loop ends at the first certificate that cannot be read. Running off the end of the
        // text queues PEM_R_NO_START_LINE, which is not an error, so empty text gives an empty
        // vector; any other queued error fails the whole parse.
        if (cert == nullptr) break;
        out.emplace_back(cert);
    }
    unsigned long e = ERR_peek_last_error();
    if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
        return std::unexpected(OpenSslErrorText());
    }
    ERR_clear_error();
    return out;
}

std::shared_ptr<const TrustConfig> TrustConfig::System() {
    // Built once on first call and then shared by every caller. If X509_STORE_new fails, the roots
    // stay null and every verifyServer call fails. Intermediates that cannot be parsed are left
    // out rather than failing.
    static const std::shared_ptr<const TrustConfig> system = [] {
        X509StorePtr store(X509_STORE_new());
        // The default file and folder, or SSL_CERT_FILE / SSL_CERT_DIR when set.
        if (store) X509_STORE_set_default_paths(store.get());
        // Drops whatever errors loading the default paths queued, for example for a missing
        // folder, so a later OpenSslErrorText does not report them.
        ERR_clear_error();
        auto extras = ParsePemCertificates(extraIntermediatesPEM);
        return Make(std::move(store), extras ? std::move(*extras) : std::vector<X509Ptr>{});
    }();
    return system;
}

TrustConfig::TrustConfig(X509StorePtr roots, std::vector<X509Ptr> intermediates)
    : roots_(std::move(roots)), intermediates_(std::move(intermediates)) {
    // OpenSSL fills a certificate's cache of decoded extensions on first use, and 3.0 reads that
    // cache without its lock; fill it now, before several handshakes share these certificates.
    for (const auto& c : intermediates_) X509_check_purpose(c.get(), -1, 0);
    if (roots_) {
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(roots_.get());
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); c != nullptr)
                X509_check_purpose(c, -1, 0);
        }
    }
    // Drops whatever errors the purpose checks above queued.
    ERR_clear_error();
}

std::shared_ptr<const TrustConfig> TrustConfig::Make(X509StorePtr roots,
                                                     std::vector<X509Ptr> intermediates) {
    // Both arguments are moved in, so the caller's store and certificates now belong to the shared
    // TrustConfig.
    return std::make_shared<const TrustConfig>(std::move(roots), std::move(intermediates));
}

std::expected<void, std::string> verifyServer(const TrustConfig& trust,
                                              std::string_view server_name,
                                              std::span<X509* const> peer_chain) {
    // An empty chain or a null leaf fails before any parsing.
    if (peer_chain.empty() || peer_chain.front() == nullptr) {
        return std::unexpected("tls: server sent no certificate");
    }
    std::string_view host = NormalizeName(server_name);
    // Brackets and a trailing dot are removed before matching, so only an empty name reaches this
    // error.
    if (host.empty()) return std::unexpected("tls: no server name to verify");
    X509* leaf = peer_chain.front();

    // Same order as Go: the leaf's validity, then the name, then the chain.
    if (auto v = CheckValidity(leaf); !v) return v;
    if (auto n = CheckName(leaf, host); !n) return n;

    // A private pool for this call: the shared intermediates plus what this peer sent.
    std::unique_ptr<STACK_OF(X509), StackFree> pool(sk_X509_new_null());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    // A null root store, left by a failed X509_STORE_new in System, fails here; with no OpenSSL
    // error queued the text reads "x509: unknown error".
    if (!pool || !ctx || trust.roots() == nullptr)
        return std::unexpected("x509: " + OpenSslErrorText());
    // sk_X509_push takes no references, and StackFree frees only the stack, so these certificates
    // stay owned by trust and by the peer's chain. Null entries after the leaf are skipped.
    for (const auto& c : trust.intermediates()) sk_X509_push(pool.get(), c.get());
    for (std::size_t i = 1; i < peer_chain.size(); ++i) {
        if (peer_chain[i] != nullptr) sk_X509_push(pool.get(), peer_chain[i]);
    }
    // The leaf is the target and pool the untrusted set, so the chain may pass through
    // intermediates the server did not send.
    if (X509_STORE_CTX_init(ctx.get(), trust.roots(), leaf, pool.get()) != 1) {
        return std::unexpected("x509: " + OpenSslErrorText());
    }
    // The chain must also allow TLS server use; a mismatch maps to "incompatible key usage".
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    int ok = X509_verify_cert(ctx.get());
    if (ok == 1) return {};
    // The error code is read before the queue is cleared; clearing touches only the thread's error
    // queue, not ctx.
    std::string text = ChainErrorText(ctx.get());
    ERR_clear_error();
    return std::unexpected(std::move(text));
}

void InstallVerifyServer(SSL_CTX* ctx, std::shared_ptr<const TrustConfig> trust,
                         std::string server_name, std::shared_ptr<TlsFailure> failure) {
    auto state =
        std::make_unique<VerifyState>(VerifyState{trust ? std::move(trust) : TrustConfig::System(),
                                                  std::move(server_name), std::move(failure)});
    const int index = StateIndex();
    // Calling this again on the same context frees the earlier state first, so each context owns
    // at most one; on the first call the slot is null and the delete does nothing.
    delete static_cast<VerifyState*>(SSL_CTX_get_ex_data(ctx, index));
    // The context owns the state from here on; FreeVerifyState releases it with the context.
    VerifyState* raw = state.release();
    SSL_CTX_set_ex_data(ctx, index, raw);
    // Peer verification must stay on so that a failed check fails the handshake; the callback
    // takes the place of the library's chain building and host check.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, CertVerifyCallback, raw);
    // With no session cache and no tickets, no connection resumes a session, so each handshake
    // reaches the callback. Refusing renegotiation keeps each connection on the certificate
    // checked at its start.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
}

}  // namespace tavro::net
