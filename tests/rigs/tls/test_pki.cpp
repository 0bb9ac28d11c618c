/*
 * Builds an in-memory certificate hierarchy with OpenSSL for TLS tests. Make creates a fresh P-256
 * key and a certificate signed by the given issuer, or by the certificate itself when there is
 * none; the Make* wrappers fix the CA or leaf recipe. TestPki creates a root, an intermediate
 * under it, several leaves and an unrelated root with its own leaf, once per process through Get.
 * Identity and Trust hand these to servers and clients. Share adds a reference before wrapping, so
 * each holder releases its own.
 */
#include "rigs/tls/test_pki.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tavro::rig {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

[[noreturn]] void Fail(std::string_view what) {
    throw std::runtime_error("test pki: " + std::string(what));
}

EvpKeyPtr NewKey() {
    EvpKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) Fail("EVP_EC_gen");
    return key;
}

// inet_pton returns 1 only for a complete valid address, so anything else, such as localhost, goes
// into the SAN as DNS.
bool IsIp(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    // The context names the issuer, so keyid:always can read the issuer's key identifier.
    // X509_add_ext copies the extension, which is then freed here.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) Fail("extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

struct CertRecipe {
    std::string common_name;
    bool ca = false;
    std::vector<std::string> names;
    bool expired = false;
    bool server_auth = true;
};

Issued Make(const CertRecipe& recipe, const Issued* issuer) {
    Issued out;
    out.key = NewKey();
    out.cert.reset(X509_new());
    X509* cert = out.cert.get();
    // The version field is zero-based: 2 marks X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the random 128-bit serial positive, so its DER encoding fits in
    // 16 bytes with no leading zero octet.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    constexpr long kDay = 24 * 3600;
    // An expired certificate ran from 30 days ago until yesterday; others start a day back and
    // last a year.
    if (recipe.expired) {
        X509_gmtime_adj(X509_getm_notBefore(cert), -30 * kDay);
        X509_gmtime_adj(X509_getm_notAfter(cert), -kDay);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(cert), -kDay);
        X509_gmtime_adj(X509_getm_notAfter(cert), 365 * kDay);
    }
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tavro tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(recipe.common_name.c_str()),
                               -1, -1, 0);
    // Without an issuer the certificate is self-signed: its issuer name is its own subject, it
    // serves as its own extension issuer below, and it signs with its own key.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(cert, out.key.get());
    X509* issuer_cert = issuer ? issuer->cert.get() : cert;
    // The subject key identifier is added first because, for a self-signed root, issuer_cert is
    // this same certificate and keyid:always reads its identifier.
    AddExt(cert, issuer_cert, NID_subject_key_identifier, "hash");
    AddExt(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
    if (recipe.ca) {
        AddExt(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        AddExt(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
        // A leaf carries one extended key usage, serverAuth or clientAuth, never both.
        AddExt(cert, issuer_cert, NID_ext_key_usage,
               recipe.server_auth ? "serverAuth" : "clientAuth");
        if (!recipe.names.empty()) {
            std::string san;
            for (const auto& n : recipe.names) {
                if (!san.empty()) san += ",";
                // For kLocalNames this gives DNS:localhost,IP:127.0.0.1.
                san += (IsIp(n) ? "IP:" : "DNS:") + n;
            }
            AddExt(cert, issuer_cert, NID_subject_alt_name, san);
        }
    }
    EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
    if (X509_sign(cert, signer, EVP_sha256()) == 0) Fail("X509_sign");
    return out;
}

const std::vector<std::string> kLocalNames = {"localhost", "127.0.0.1"};

}  // namespace

// Up-refs before wrapping, so the new pointer and the existing owner each free one reference.
net::X509Ptr Share(X509* cert) {
    X509_up_ref(cert);
    return net::X509Ptr(cert);
}

EvpKeyPtr Share(EVP_PKEY* key) {
    EVP_PKEY_up_ref(key);
    return EvpKeyPtr(key);
}

// Writes the PEM to a memory BIO; the text is copied out before the BIO is freed.
std::string ToPem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

Issued MakeRootCa(std::string_view common_name) {
    return Make({std::string(common_name), true, {}, false, true}, nullptr);
}

Issued MakeIntermediateCa(const Issued& issuer, std::string_view common_name) {
    return Make({std::string(common_name), true, {}, false, true}, &issuer);
}

Issued MakeLeaf(const Issued& issuer, const LeafOptions& options) {
    return Make({options.common_name, false, options.names, options.expired, options.server_auth},
                &issuer);
}

// The copy shares the same OpenSSL objects through added references instead of duplicating keys or
// certificates.
ServerIdentity::ServerIdentity(const ServerIdentity& other)
    : cert(other.cert ? Share(other.cert.get()) : nullptr),
      key(other.key ? Share(other.key.get()) : nullptr) {
    for (const auto& c : other.chain) chain.push_back(Share(c.get()));
}

ServerIdentity& ServerIdentity::operator=(const ServerIdentity& other) {
    if (this != &other) *this = ServerIdentity(other);
    return *this;
}

TestPki::TestPki()
    : root(MakeRootCa("tavro test root")),
      intermediate(MakeIntermediateCa(root, "tavro test intermediate")),
      leaf(MakeLeaf(intermediate, {kLocalNames, "localhost", false, true})),
      wrong_host_leaf(MakeLeaf(intermediate, {{"wrong.example"}, "wrong.example", false, true})),
      expired_leaf(MakeLeaf(intermediate, {kLocalNames, "localhost", true, true})),
      client_auth_leaf(MakeLeaf(intermediate, {kLocalNames, "localhost", false, false})),
      other_root(MakeRootCa("tavro unknown root")),
      other_leaf(MakeLeaf(other_root, {kLocalNames, "localhost", false, true})) {}

// A function-local static is built once, on first use and with thread-safe initialization, so all
// tests share the same keys and the key generation runs only once.
const TestPki& TestPki::Get() {
    static const TestPki pki;
    return pki;
}

// Each call makes a new key and certificate under the intermediate. The common name is the first
// name, or a fixed text when the list is empty.
Issued TestPki::LeafFor(std::vector<std::string> names) const {
    LeafOptions options;
    options.common_name = names.empty() ? "tavro test leaf" : names.front();
    options.names = std::move(names);
    return MakeLeaf(intermediate, options);
}

// Without send_intermediate the server sends only the leaf, and a client must find the
// intermediate elsewhere, as Trust allows.
ServerIdentity TestPki::Identity(const Issued& leaf_cert, bool send_intermediate) const {
    ServerIdentity id;
    id.cert = Share(leaf_cert.cert.get());
    id.key = Share(leaf_cert.key.get());
    if (send_intermediate) id.chain.push_back(Share(intermediate.cert.get()));
    return id;
}

// The store trusts only the root. Intermediates come from parsing net::extraIntermediatesPEM, or
// an empty list when that parse gives nothing, plus our intermediate when asked.
std::shared_ptr<const net::TrustConfig> TestPki::Trust(bool intermediate_in_extras) const {
    net::X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root.cert.get());
    auto extras = net::ParsePemCertificates(net::extraIntermediatesPEM);
    std::vector<net::X509Ptr> intermediates =
        extras ? std::move(*extras) : std::vector<net::X509Ptr>{};
    if (intermediate_in_extras) intermediates.push_back(Share(intermediate.cert.get()));
    return net::TrustConfig::Make(std::move(store), std::move(intermediates));
}

}  // namespace tavro::rig
