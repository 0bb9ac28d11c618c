#pragma once
// Decoded X.509 certificates on OpenSSL: ownership, decoding from DER, and the
// name, validity and serial values that the drivers and the certificate window read.

#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::cert {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// A decoded certificate together with the exact DER bytes it was decoded from.
struct DecodedCert {
    X509Ptr x509;
    std::vector<std::uint8_t> der;
};

// Decodes exactly one DER certificate; trailing bytes, and BER framing that DER forbids
// (non-minimal or indefinite lengths), are refused, so that every certificate that decodes gives
// its certificate texts. The error is the decoder's text.
std::expected<DecodedCert, std::string> decodeDer(std::span<const std::uint8_t> der);

// Dotted-decimal text of an object identifier (empty for none).
std::string oidText(const ASN1_OBJECT* obj);

// One attribute of a distinguished name in encoded order: its type as dotted-decimal text and
// its value as UTF-8 text; Text is false (Value empty) when the value is not a string type.
struct NameAttribute {
    std::string Type;
    std::string Value;
    bool Text = true;
    std::vector<std::uint8_t> ValueDer;  // the DER encoding of the value as it stands
};

// Every attribute of every RDN, those of a multi-valued RDN in their encoded order.
std::vector<NameAttribute> nameAttributes(const X509_NAME* name);

// The text values of the attributes of one type (dotted OID), in order.
std::vector<std::string> nameValues(const X509_NAME* name, std::string_view oid);

// The last common name of a name (empty when there is none), as a decoder that keeps a single
// common name gives it.
std::string commonName(const X509_NAME* name);

// The validity bounds in seconds since 1970-01-01 00:00 UTC, zone offsets applied; nullopt when
// the time is not a valid time.
std::optional<std::int64_t> notBeforeSeconds(const X509& cert);
std::optional<std::int64_t> notAfterSeconds(const X509& cert);

// The serial number as hexadecimal digits without leading zeros ("0" for zero), with "-" in
// front of a negative one.
std::string serialNumberHex(const X509& cert, bool upperCase);

// The e-mail addresses (rfc822Name entries) of the subject alternative name, in order.
std::vector<std::string> emailAddresses(const X509& cert);

// SHA-256 and SHA-1 digests of bytes.
std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> sha1(std::span<const std::uint8_t> data);

}  // namespace tavro::cert
