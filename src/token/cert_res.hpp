#pragma once
// The certificate record the token driver makes of one token certificate.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "model/records.hpp"

namespace tavro {

// Why a token certificate is left out of a certificate read: the debug line's message and the
// text under its `error` key (empty when the line has none).
struct CertSkip {
    std::string message;
    std::string error;
};

// The CertRes of the certificate whose GetEncoded text is `encoded` (base64 in CR LF lines),
// found at `index` of slot position `slot` on a token of type `type`: the text without line
// breaks as cert64; its bytes (or the content of a PEM block in them) decoded as exactly one DER
// certificate; the subject through GetDNFromCert; serial, validity and reg_num filled in.
std::expected<CertRes, CertSkip> tokenCertRes(RequestType type, std::int64_t slot,
                                              std::int64_t index, std::string_view encoded);

}  // namespace tavro
