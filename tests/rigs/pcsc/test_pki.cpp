/*
 * Generates RSA keys, caching one per bit size, and builds version-3 X.509 certificates from
 * CertOptions, each signed with SHA-256 by the same key it carries. A comment extension can pad a
 * certificate to a wanted DER size. MakeIdentity pairs such a key with its DER, and ProfileFor
 * turns an identity and an ATR into a CardProfile holding the certificate as base64 text.
 * VerifySignature checks a card's signature against a certificate's public key.
 */
#include "rigs/pcsc/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace tavro::rig {
namespace {

// Lets unique_ptr release certificates with X509_free.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Encodes in two passes: the call with a null pointer gives the length, and the second writes the
// bytes. i2d advances its pointer, so a local copy of data() is passed.
Bytes derOf(X509* x) {
    const int n = i2d_X509(x, nullptr);
    if (n <= 0) throw std::runtime_error("i2d_X509 failed");
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
    return out;
}

// If comment is set, a Netscape comment extension of that many 'x' characters is added, and
// nullopt adds none. The issuer is always C=MN plus issuerCn, and subject attributes keep their
// given order.
Bytes build(const CertOptions& o, EVP_PKEY* key, std::optional<std::size_t> comment) {
    std::unique_ptr<X509, X509Free> x(X509_new());
    // The value 2 selects X.509 version 3.
    X509_set_version(x.get(), 2);
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, o.serialHex.c_str());
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    X509_set_serialNumber(x.get(), serial);
    ASN1_INTEGER_free(serial);
    BN_free(bn);
    ASN1_TIME_set(X509_getm_notBefore(x.get()), o.notBefore);
    ASN1_TIME_set(X509_getm_notAfter(x.get()), o.notAfter);
    X509_NAME* subject = X509_get_subject_name(x.get());
    for (const auto& [type, value] : o.subject) {
        if (X509_NAME_add_entry_by_txt(subject, type.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            throw std::runtime_error("bad subject attribute " + type);
        }
    }
    X509_NAME* issuer = X509_get_issuer_name(x.get());
    X509_NAME_add_entry_by_txt(issuer, "C", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("MN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.issuerCn.c_str()), -1, -1,
                               0);
    X509_set_pubkey(x.get(), key);
    if (comment) {
        std::string text(*comment, 'x');
        X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, text.c_str());
        if (ext == nullptr) throw std::runtime_error("comment extension failed");
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The certificate is signed with the key it carries, using SHA-256.
    if (X509_sign(x.get(), key, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");
    return derOf(x.get());
}

}  // namespace

// Each bit size is generated once per process under the mutex. Later calls share the same key
// object.
KeyPtr RsaKey(int bits) {
    static std::mutex m;
    static std::map<int, KeyPtr> keys;
    std::lock_guard lock(m);
    // operator[] inserts an empty pointer on first use, and the check below fills it.
    auto& k = keys[bits];
    if (!k) {
        EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
        if (raw == nullptr) throw std::runtime_error("RSA key generation failed");
        k = KeyPtr(raw, EvpKeyFree{});
    }
    return k;
}

CardIdentity MakeIdentity(const CertOptions& o) {
    CardIdentity id;
    id.key = RsaKey(o.keyBits);
    // With no size asked for, the certificate gets no comment extension.
    if (!o.derSize && !o.sizeMultipleOf3) {
        id.der = build(o, id.key.get(), std::nullopt);
        return id;
    }
    // The DER grows by one byte per comment byte except where a length field widens, so start
    // from the estimate and look around it.
    const std::size_t base = build(o, id.key.get(), std::size_t{1}).size();
    std::size_t guess = 1;
    // If derSize is not above base, guess stays 1 and only larger comments are tried.
    if (o.derSize && *o.derSize > base) guess = 1 + (*o.derSize - base);
    for (std::size_t d = 0; d < 16; ++d) {
        for (std::size_t n : {guess + d, guess > d ? guess - d : 0}) {
            if (n == 0) continue;
            Bytes der = build(o, id.key.get(), n);
            // derSize takes precedence over sizeMultipleOf3.
            const bool fits = o.derSize ? der.size() == *o.derSize : der.size() % 3 == 0;
            if (fits) {
                id.der = std::move(der);
                return id;
            }
        }
    }
    // Reached only when no comment length within 15 of the guess gives a fitting size.
    throw std::runtime_error("no certificate of the asked size");
}

const CardIdentity& DefaultIdentity() {
    // A function-local static, so the identity is built on the first call only, and that
    // initialisation is thread-safe.
    static const CardIdentity id = MakeIdentity();
    return id;
}

// The buffer holds 4 characters per started 3-byte group, plus the terminator EVP_EncodeBlock
// writes; the resize drops the terminator. Example: 5 bytes give a 9-character buffer and n = 8.
std::string Base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// kAtr15 gets kAid16, kAtr20a and kAtr20b get kAid12, and any other ATR gets an empty AID. The key
// is shared with the identity.
CardProfile ProfileFor(std::string_view atrHex, const CardIdentity& identity) {
    CardProfile p;
    p.atr = HexBytes(atrHex);
    if (atrHex == kAtr15) {
        p.aid = HexBytes(kAid16);
    } else if (atrHex == kAtr20a || atrHex == kAtr20b) {
        p.aid = HexBytes(kAid12);
    } else {
        p.aid.clear();
    }
    p.certText = Base64(identity.der);
    p.key = identity.key;
    return p;
}

bool VerifySignature(const Bytes& certDer, std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t> sig) {
    const unsigned char* p = certDer.data();
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    // DER that does not parse as a certificate gives false rather than an exception.
    if (!x) return false;
    // get0 borrows the key from the certificate, so it is not freed here.
    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
                    EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

}  // namespace tavro::rig
