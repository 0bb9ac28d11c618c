#pragma once
// The subject parser: a certificate's subject attributes to the Certificate record, through one
// fixed table from attribute type to record key.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cert/x509.hpp"
#include "model/records.hpp"

namespace tavro::cert {

// The record key of an attribute type (dotted OID); none for a type outside the table.
std::optional<std::string_view> oidKey(std::string_view oid);

// Fills a new record from the subject's attributes in order; the last attribute of a kind wins.
// Types outside the table and keys that name no field are skipped. A value that is not text
// where a field takes it fails the parse.
std::expected<Certificate, std::string> GetDNFromCert(std::span<const NameAttribute> subject);
std::expected<Certificate, std::string> GetDNFromCert(const X509_NAME* subject);

}  // namespace tavro::cert
