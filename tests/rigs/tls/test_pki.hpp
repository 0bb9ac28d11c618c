#pragma once
// A private CA hierarchy made at run time with OpenSSL (EC P-256 keys, so it takes
// milliseconds): root -> intermediate -> leaves, plus an unrelated root for "unknown issuer".

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls_verify.hpp"

namespace tavro::rig {

struct EvpKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// Another reference to the same certificate / key.
net::X509Ptr Share(X509* cert);
EvpKeyPtr Share(EVP_PKEY* key);

std::string ToPem(X509* cert);

struct Issued {
    net::X509Ptr cert;
    EvpKeyPtr key;
    std::string CertPem() const { return ToPem(cert.get()); }
};

struct LeafOptions {
    // DNS names and IP addresses (told apart by their form) for the subjectAltName.
    std::vector<std::string> names;
    std::string common_name = "tavro test leaf";
    bool expired = false;     // validity ended yesterday
    bool server_auth = true;  // extendedKeyUsage serverAuth; false gives clientAuth only
};

Issued MakeRootCa(std::string_view common_name);
Issued MakeIntermediateCa(const Issued& issuer, std::string_view common_name);
Issued MakeLeaf(const Issued& issuer, const LeafOptions& options);

// What a TLS server presents: its certificate and key, and the chain sent after the leaf.
struct ServerIdentity {
    net::X509Ptr cert;
    EvpKeyPtr key;
    std::vector<net::X509Ptr> chain;

    ServerIdentity() = default;
    ServerIdentity(const ServerIdentity& other);
    ServerIdentity& operator=(const ServerIdentity& other);
    ServerIdentity(ServerIdentity&&) = default;
    ServerIdentity& operator=(ServerIdentity&&) = default;
};

class TestPki {
  public:
    // One hierarchy per test process.
    static const TestPki& Get();

    Issued root;              // "tavro test root"
    Issued intermediate;      // issued by root
    Issued leaf;              // localhost and 127.0.0.1, issued by intermediate
    Issued wrong_host_leaf;   // wrong.example only, issued by intermediate
    Issued expired_leaf;      // localhost and 127.0.0.1, expired
    Issued client_auth_leaf;  // localhost and 127.0.0.1, clientAuth only
    Issued other_root;        // not trusted anywhere
    Issued other_leaf;        // localhost and 127.0.0.1, issued by other_root

    // A leaf by the intermediate for other names (e.g. a proxied host or a machine address).
    Issued LeafFor(std::vector<std::string> names) const;

    // The identity a server presents: leaf + intermediate, or the leaf alone.
    ServerIdentity Identity(const Issued& leaf_cert, bool send_intermediate = true) const;

    // Trusts root only. The intermediates are the embedded extras, plus our intermediate when
    // asked, so a leaf-only server can be verified through them.
    std::shared_ptr<const net::TrustConfig> Trust(bool intermediate_in_extras = false) const;

  private:
    TestPki();
};

}  // namespace tavro::rig
