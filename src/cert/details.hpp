#pragma once
// The labelled sections that the certificate window shows for one certificate record, built from
// the record's parsed subject and from the certificate decoded again from its Cert64.

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cert/x509.hpp"
#include "model/records.hpp"

namespace tavro::cert {

// One row: Value is never empty and has no white space at either end.
struct certField {
    std::string Label;
    std::string Value;
    bool operator==(const certField&) const = default;
};

// One titled group of rows; Fields is never empty.
struct certSection {
    std::string Title;
    std::vector<certField> Fields;
    bool operator==(const certSection&) const = default;
};

// Decodes the record's Cert64: trimmed, strict standard base64 (line breaks skipped), the first
// PEM block's content when there is one, then one DER certificate. No bytes: "empty certificate".
std::expected<DecodedCert, std::string> parseCert(const CertRes& record);

// The sections of a record at the given time, in display order; sections without rows are left
// out. A Cert64 that does not decode only removes the rows that need the decoded certificate.
std::vector<certSection> certSections(const CertRes& record, std::chrono::sys_seconds now);

// Label, value, label, value, ...: values trimmed, pairs with an empty value dropped, a last
// label without a value ignored.
std::vector<certField> fields(std::span<const std::string> labelsAndValues);
std::vector<certField> fields(std::initializer_list<std::string> labelsAndValues);

// The first non-empty text, else the empty text; no trimming.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The non-empty texts in their order; no trimming.
std::vector<std::string> nonEmpty(std::span<const std::string> texts);

// "RSA 2048 bit", "ECDSA P-256", "Ed25519", "DSA", "ML-DSA", or "0" for a key without a name.
std::string publicKeyText(const X509& cert);

// The certificate's signature algorithm as "SHA256-RSA", "ECDSA-SHA384", "ML-DSA-65", ...;
// "0" for one outside the table.
std::string signatureAlgorithmText(const X509& cert);

// Key-usage bits, bit i for the i-th named bit of the extension (digitalSignature = bit 0).
enum KeyUsage : unsigned {
    KeyUsageDigitalSignature = 1u << 0,
    KeyUsageContentCommitment = 1u << 1,
    KeyUsageKeyEncipherment = 1u << 2,
    KeyUsageDataEncipherment = 1u << 3,
    KeyUsageKeyAgreement = 1u << 4,
    KeyUsageCertSign = 1u << 5,
    KeyUsageCRLSign = 1u << 6,
    KeyUsageEncipherOnly = 1u << 7,
    KeyUsageDecipherOnly = 1u << 8,
};
// The key-usage bits of a certificate; 0 without the extension.
unsigned keyUsageBits(const X509& cert);
// The names of the set bits joined by ", " (encipherOnly and decipherOnly are not named).
std::string keyUsageText(unsigned bits);

// The extended key usages of a certificate as dotted OIDs, in the certificate's order.
std::vector<std::string> extKeyUsages(const X509& cert);
// The names of the known usages, in order, joined by ", "; others are passed over.
std::string extKeyUsageText(std::span<const std::string> usages);

// Each byte as two upper-case hexadecimal digits, joined by ":".
std::string hexColons(std::span<const std::uint8_t> bytes);

// A name as one RFC 2253 line: SERIALNUMBER, CN, OU, O, POSTALCODE, STREET, L, ST and C (the
// values of one type as one "+"-joined element), then every other attribute, the last first,
// as OID=#hex of its DER value.
std::string distinguishedNameText(const X509_NAME* name);

// "2025-03-14 09:05:07 +08:00" in the local time zone; empty when the instant cannot be shown.
std::string timeText(std::chrono::sys_seconds t);

}  // namespace tavro::cert
