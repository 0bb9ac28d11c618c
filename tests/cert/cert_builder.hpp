#pragma once
// Test certificates made with OpenSSL: chosen subject and issuer attributes, serial, validity
// strings, key, digest and extensions; plus a small DER tree for editing what OpenSSL would not
// produce (empty serials, times without seconds, foreign algorithm identifiers).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::cert::testcert {

using Bytes = std::vector<std::uint8_t>;

// One name attribute. type is an MBSTRING_* code (text converted by OpenSSL) or a V_ASN1_*
// string type (value taken as the raw content octets).
struct Attr {
    std::string oid;
    std::string value;
    int type = MBSTRING_UTF8;
    bool sameRdn = false;  // add to the previous RDN (multi-valued) instead of a new one
};

enum class KeyKind { EcP224, EcP256, EcP384, EcP521, Rsa2048, Ed25519 };

struct CertRecipe {
    std::vector<Attr> subject;
    std::vector<Attr> issuer;      // empty: the subject
    std::string serialHex = "01";  // BN_hex2bn form, "-" for negative
    // 13 characters give a UTCTime, 15 a GeneralizedTime.
    std::string notBefore = "240101000000Z";
    std::string notAfter = "340101000000Z";
    KeyKind key = KeyKind::EcP256;
    std::string digest = "SHA256";  // ignored for Ed25519
    bool pss = false;               // RSA-PSS signature with a salt as long as the digest
    std::optional<Bytes> san;       // DER GeneralNames
    std::string keyUsage;           // e.g. "digitalSignature,nonRepudiation"
    std::string extKeyUsage;        // e.g. "clientAuth,emailProtection,1.2.3.4"
};

// A signed DER certificate.
Bytes makeCert(const CertRecipe& recipe);

// A process-wide key of the kind (generated once).
EVP_PKEY* testKey(KeyKind kind);

// DER building blocks.
Bytes tlv(std::uint8_t tag, const Bytes& content);
Bytes tlv(std::uint8_t tag, std::string_view content);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes oid(std::string_view dotted);             // complete OBJECT IDENTIFIER element
Bytes nameDer(const std::vector<Attr>& attrs);  // OpenSSL sorts the values of a multi-valued RDN
Bytes atv(std::string_view type, std::uint8_t tag,
          std::string_view value);  // AttributeTypeAndValue
// GeneralNames SEQUENCE of the entries given.
Bytes generalNames(std::initializer_list<Bytes> entries);
Bytes otherName(std::string_view typeId, const Bytes& value);  // [0] { OID, [0] { value } }
Bytes directoryName(const std::vector<Attr>& attrs);           // [4] { Name }

// A parsed DER tree that can be changed and encoded again.
struct DerNode {
    std::uint8_t tag = 0;
    Bytes content;                  // primitive elements
    std::vector<DerNode> children;  // constructed elements
    // 0: the minimal length form; else the long form with this many length octets, which DER
    // forbids where fewer do.
    std::size_t lengthOctets = 0;

    bool constructed() const { return (tag & 0x20) != 0; }
    // Child by index path, e.g. {0, 1} is the serial of a certificate.
    DerNode& at(const std::vector<std::size_t>& path);
    Bytes encode() const;
    static DerNode parse(const Bytes& der);
};

// Paths into a certificate built by makeCert (version present).
inline const std::vector<std::size_t> kSerialPath = {0, 1};
inline const std::vector<std::size_t> kNotAfterPath = {0, 4, 1};
inline const std::vector<std::size_t> kSpkiAlgorithmPath = {0, 6, 0};
inline const std::vector<std::size_t> kSignatureAlgorithmPath = {1};

// Base64 of DER (one line), the form records carry.
std::string base64(const Bytes& der);

}  // namespace tavro::cert::testcert
