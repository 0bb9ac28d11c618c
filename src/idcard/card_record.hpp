#pragma once
// Pieces of the card's certificate record.

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "model/records.hpp"

namespace tavro::idcard {

// The end of validity in UTC as "2029-11-30 23:59:59 +0000 UTC".
std::string expireDateText(std::int64_t unixSeconds);

// The serial number as EncodeBig gives it ("0x0" for zero, else lower-case digits of the
// magnitude without prefix, sign or leading zeros).
std::string serialEncodeBig(const X509& cert);

// Sets the validity bounds of a record from the certificate (0 for a bound that is no valid
// time or lies before 1970).
void setValidity(Certificate& record, const X509& cert);

}  // namespace tavro::idcard
