/*
 * Decodes certificates with OpenSSL and reads the fields the certificate texts need. decodeDer
 * accepts exactly one certificate and requires strict DER framing. nameAttributes turns a name
 * into type, UTF-8 value and value encoding, and nameValues and commonName filter that list. The
 * remaining functions read the validity times, the serial number, the email alternative names and
 * digests. Calls that may queue parse errors sit between ERR_set_mark and ERR_pop_to_mark, so the
 * errors they add are dropped again.
 */
#include "cert/x509.hpp"

#include "cert/der.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>

namespace tavro::cert {
namespace {

// The reason text of the newest queued OpenSSL error, or the fallback; the queue is left as is.
std::string opensslReason(std::string_view fallback) {
    // The error is only peeked, not removed, so the caller's ERR_pop_to_mark still discards it
    // along with the rest after the mark.
    if (const unsigned long last = ERR_peek_last_error(); last != 0) {
        if (const char* r = ERR_reason_error_string(last)) return r;
    }
    return std::string(fallback);
}

// Seconds since 1970 UTC, built from the broken-down fields with calendar arithmetic, so the local
// zone plays no part.
std::optional<std::int64_t> timeSeconds(const ASN1_TIME* t) {
    if (t == nullptr) return std::nullopt;
    std::tm tm{};
    ERR_set_mark();
    const int ok = ASN1_TIME_to_tm(t, &tm);
    ERR_pop_to_mark();
    if (ok != 1) return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                              day{static_cast<unsigned>(tm.tm_mday)}};
    // Rejects a day that the month does not have; the time then yields none rather than a shifted
    // date.
    if (!date.ok()) return std::nullopt;
    const auto days = sys_days{date}.time_since_epoch().count();
    // The days are widened to int64 before the multiply. For example, 1970-01-02 00:00:01 gives 1
    // × 86400 + 1 = 86401.
    return std::int64_t{days} * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// A view of the raw bytes with no terminating NUL; it is valid only while s lives.
std::string_view asView(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
            static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// Short-form length below 128 bytes, otherwise 0x80|k followed by k big-endian length bytes. For
// example, 300 bytes gives tag, 0x82, 0x01, 0x2C, content.
std::vector<std::uint8_t> encodeTlv(std::uint8_t tag, std::string_view content) {
    std::vector<std::uint8_t> out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        std::uint8_t len[sizeof(std::size_t)];
        std::size_t k = 0;
        // The length bytes are gathered least significant first, then pushed in reverse so the
        // most significant byte leads.
        for (std::size_t v = n; v != 0; v >>= 8) len[k++] = static_cast<std::uint8_t>(v & 0xFF);
        out.push_back(static_cast<std::uint8_t>(0x80 | k));
        while (k > 0) out.push_back(len[--k]);
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

}  // namespace

// Dotted numeric form, because the last argument 1 forbids names. An absent object or a failure
// gives empty text.
std::string oidText(const ASN1_OBJECT* obj) {
    if (obj == nullptr) return {};
    char small[80];
    const int n = OBJ_obj2txt(small, sizeof small, obj, 1);
    if (n <= 0) return {};
    // OBJ_obj2txt returns the full length even when it truncates, so a result that fills the small
    // buffer is fetched again into n + 1 bytes.
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
    return std::string(big.data(), static_cast<std::size_t>(n));
}

std::expected<DecodedCert, std::string> decodeDer(std::span<const std::uint8_t> der) {
    if (der.empty()) return std::unexpected("certificate decoding failed: no data");
    // The limit exists because d2i_X509 takes its length as a long.
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        return std::unexpected("certificate decoding failed: too large");
    const unsigned char* p = der.data();
    ERR_set_mark();
    // d2i_X509 advances p past the bytes it used; the check below compares that against the input
    // to catch trailing data.
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) {
        // The reason is read before the pop, because the pop removes it from the queue.
        std::string reason = opensslReason("malformed certificate");
        ERR_pop_to_mark();
        return std::unexpected("certificate decoding failed: " + reason);
    }
    ERR_pop_to_mark();
    const auto used = static_cast<std::size_t>(p - der.data());
    if (used != der.size()) return std::unexpected("certificate decoding failed: trailing data");
    // OpenSSL also takes BER framing (long or indefinite lengths) that the certificate texts do
    // not read; a certificate that decodes here must give its texts.
    if (!der::isDerFramed(der) || !der::viewCertificate(der))
        return std::unexpected("certificate decoding failed: not DER");
    // The bytes are copied, so the result owns its DER beside the parsed X509.
    return DecodedCert{std::move(x), std::vector<std::uint8_t>(der.begin(), der.end())};
}

std::vector<NameAttribute> nameAttributes(const X509_NAME* name) {
    std::vector<NameAttribute> out;
    if (name == nullptr) return out;
    const int n = X509_NAME_entry_count(name);
    // A negative entry count reserves nothing, and the loop then does not run.
    out.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        NameAttribute a;
        a.Type = oidText(X509_NAME_ENTRY_get_object(e));
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
        unsigned char* utf8 = nullptr;
        ERR_set_mark();
        // On success utf8 points to a buffer that OpenSSL allocated; it is freed below on either
        // path. On failure Value stays empty and Text becomes false.
        const int len = ASN1_STRING_to_UTF8(&utf8, value);
        ERR_pop_to_mark();
        if (len >= 0) {
            a.Value.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
        } else {
            a.Text = false;
        }
        OPENSSL_free(utf8);
        // The value's own encoding. A SEQUENCE, SET or non-universal value is kept with its whole
        // encoding; a string is its type as tag over its bytes.
        const int type = ASN1_STRING_type(value);
        const auto raw = asView(value);
        // For these types the string already holds the value's complete encoding.
        if (type == V_ASN1_SEQUENCE || type == V_ASN1_SET || type == V_ASN1_OTHER) {
            a.ValueDer.assign(raw.begin(), raw.end());
        } else if (type >= 0 && type < 31) {
            a.ValueDer = encodeTlv(static_cast<std::uint8_t>(type), raw);
        }
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<std::string> nameValues(const X509_NAME* name, std::string_view oid) {
    std::vector<std::string> out;
    for (auto& a : nameAttributes(name)) {
        // Values that are not text are skipped, and the order of the name is kept.
        if (a.Type == oid && a.Text) out.push_back(std::move(a.Value));
    }
    return out;
}

std::string commonName(const X509_NAME* name) {
    auto all = nameValues(name, "2.5.4.3");
    // The name's last CN, or empty text when it has none.
    return all.empty() ? std::string() : std::move(all.back());
}

std::optional<std::int64_t> notBeforeSeconds(const X509& cert) {
    return timeSeconds(X509_get0_notBefore(&cert));
}
std::optional<std::int64_t> notAfterSeconds(const X509& cert) {
    return timeSeconds(X509_get0_notAfter(&cert));
}

std::string serialNumberHex(const X509& cert, bool upperCase) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(&cert);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), &BN_free);
    if (!bn) return {};
    // Zero is handled first and gives "0" in either letter case.
    if (BN_is_zero(bn.get())) return "0";
    char* hex = BN_bn2hex(bn.get());
    if (hex == nullptr) return {};
    std::string s(hex);
    OPENSSL_free(hex);
    // BN_bn2hex puts a "-" before negative numbers. Leading zeros are stripped from the digits, so
    // "00AB" becomes "ab" when lowerCase is asked for.
    const bool negative = !s.empty() && s.front() == '-';
    std::string digits = negative ? s.substr(1) : s;
    const auto first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    for (char& c : digits) {
        c = static_cast<char>(upperCase ? std::toupper(static_cast<unsigned char>(c))
                                        : std::tolower(static_cast<unsigned char>(c)));
    }
    return negative ? "-" + digits : digits;
}

std::vector<std::string> emailAddresses(const X509& cert) {
    std::vector<std::string> out;
    int crit = 0;
    ERR_set_mark();
    // A null result, whether the extension is absent or fails to decode, gives an empty list.
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, &crit, nullptr));
    ERR_pop_to_mark();
    if (names == nullptr) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        // Only rfc822Name entries are taken, in the extension's order; other name types are
        // skipped.
        if (g->type == GEN_EMAIL) out.emplace_back(asView(g->d.rfc822Name));
    }
    GENERAL_NAMES_free(names);
    return out;
}

namespace {
std::vector<std::uint8_t> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    // The buffer is sized to the digest and trimmed to the length written. A failed digest gives
    // an empty vector.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return {};
    out.resize(n);
    return out;
}
}  // namespace

// A 32-byte digest.
std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data) {
    return digest(EVP_sha256(), data);
}
// A 20-byte digest.
std::vector<std::uint8_t> sha1(std::span<const std::uint8_t> data) {
    return digest(EVP_sha1(), data);
}

}  // namespace tavro::cert
