/*
 * Derives the display fields of a card's certificate record from an OpenSSL X509: the expiry text,
 * the serial number as EncodeBig writes it, and the validity bounds as unsigned seconds.
 */
#include "idcard/card_record.hpp"

#include <openssl/bn.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "cert/x509.hpp"
#include "util/hex.hpp"

namespace tavro::idcard {

std::string expireDateText(std::int64_t unixSeconds) {
    const std::chrono::sys_seconds t{std::chrono::seconds(unixSeconds)};
    // Only the date and time are formatted; " +0000 UTC" is fixed text. For example, 0 gives
    // "1970-01-01 00:00:00 +0000 UTC".
    return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", t);
}

std::string serialEncodeBig(const X509& cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(&cert);
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    // A serial that OpenSSL cannot convert is encoded like an empty magnitude.
    if (bn == nullptr) return util::EncodeBig({});
    // BN_bn2bin writes the big-endian magnitude without a sign, so the sign is read separately
    // before the BIGNUM is freed.
    std::vector<std::uint8_t> magnitude(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, magnitude.data());
    const bool negative = BN_is_negative(bn) != 0;
    BN_free(bn);
    return util::EncodeBig(magnitude, negative);
}

void setValidity(Certificate& record, const X509& cert) {
    auto bound = [](std::optional<std::int64_t> s) -> std::uint64_t {
        // A missing bound and any value of 0 or less become 0; for example, -86400 gives 0.
        return s && *s > 0 ? static_cast<std::uint64_t>(*s) : 0;
    };
    record.NotValidAfter = bound(cert::notAfterSeconds(cert));
    record.NotValidBefore = bound(cert::notBeforeSeconds(cert));
}

}  // namespace tavro::idcard
