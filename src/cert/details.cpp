/*
 * Builds the readable certificate sections for a CertRes record. parseCert decodes the record's
 * base64 certificate, and certSections combines the record's own fields with values read from the
 * decoded X509: some values take the record field first and others the certificate first. Helpers
 * map algorithm and usage OIDs to display names and format names, times and fingerprints, and give
 * "0" for algorithms they do not name. OpenSSL calls that may push onto the error queue are
 * bracketed by ERR_set_mark and ERR_pop_to_mark, so the thread's queue is left as it was.
 */
#include "cert/details.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "cert/expiry.hpp"
#include "cert/local_time.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/pem.hpp"
#include "util/text.hpp"

namespace tavro::cert {
namespace {

// Empty parts are kept, so callers filter them first wherever a dangling separator would show.
std::string join(std::span<const std::string> parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// A decoded extension of the certificate, freed with its own function.
template <class T, void (*Free)(T*)>
struct ExtPtr {
    // Owns the decoded extension, or stays null when the extension is absent or fails to decode;
    // the criticality flag is read but ignored. Copying is deleted so the pointer is freed exactly
    // once.
    T* p = nullptr;
    ExtPtr(const X509& cert, int nid) {
        int crit = 0;
        // X509_get_ext_d2i may queue an error for a malformed extension; the mark keeps the queue
        // unchanged.
        ERR_set_mark();
        p = static_cast<T*>(X509_get_ext_d2i(&cert, nid, &crit, nullptr));
        ERR_pop_to_mark();
    }
    ~ExtPtr() {
        if (p) Free(p);
    }
    ExtPtr(const ExtPtr&) = delete;
    ExtPtr& operator=(const ExtPtr&) = delete;
};

constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kRsaPss = "1.2.840.113549.1.1.10";
constexpr std::string_view kMgf1 = "1.2.840.113549.1.1.8";
constexpr std::string_view kEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kEd25519 = "1.3.101.112";
constexpr std::string_view kDsa = "1.2.840.10040.4.1";
constexpr std::string_view kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kSha384 = "2.16.840.1.101.3.4.2.2";
constexpr std::string_view kSha512 = "2.16.840.1.101.3.4.2.3";

bool isMlDsa(std::string_view oid) {
    return oid == "2.16.840.1.101.3.4.3.17" || oid == "2.16.840.1.101.3.4.3.18" ||
           oid == "2.16.840.1.101.3.4.3.19";
}

// A null algorithm gives empty text, which matches none of the OID constants.
std::string algorOid(const X509_ALGOR* alg) {
    if (alg == nullptr) return {};
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    return oidText(obj);
}

// RSASSA-PSS names only the three usual parameter sets: MGF1 over the message hash, a salt as
// long as the hash and the standard trailer.
std::string pssName(const X509_ALGOR* alg) {
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    // Absent or non-SEQUENCE parameters give "0", and so do parameters that fail to decode below.
    if (ptype != V_ASN1_SEQUENCE || pval == nullptr) return "0";
    // A stack ASN1_TYPE wraps the borrowed SEQUENCE string so ASN1_TYPE_unpack_sequence can decode
    // it; pval stays owned by alg.
    ASN1_TYPE param{};
    param.type = V_ASN1_SEQUENCE;
    param.value.sequence = static_cast<ASN1_STRING*>(const_cast<void*>(pval));
    ERR_set_mark();
    std::unique_ptr<RSA_PSS_PARAMS, decltype(&RSA_PSS_PARAMS_free)> pss(
        static_cast<RSA_PSS_PARAMS*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS), &param)),
        &RSA_PSS_PARAMS_free);
    ERR_pop_to_mark();
    if (!pss || pss->hashAlgorithm == nullptr || pss->maskGenAlgorithm == nullptr) return "0";
    if (algorOid(pss->maskGenAlgorithm) != kMgf1) return "0";
    const ASN1_TYPE* mgfParam = pss->maskGenAlgorithm->parameter;
    if (mgfParam == nullptr || mgfParam->type != V_ASN1_SEQUENCE) return "0";
    ERR_set_mark();
    std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> mgfHash(
        static_cast<X509_ALGOR*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(X509_ALGOR), mgfParam)),
        &X509_ALGOR_free);
    ERR_pop_to_mark();
    const std::string hash = algorOid(pss->hashAlgorithm);
    // The MGF1 hash must be the same algorithm as the message hash.
    if (!mgfHash || algorOid(mgfHash.get()) != hash) return "0";
    if (pss->trailerField != nullptr && ASN1_INTEGER_get(pss->trailerField) != 1) return "0";
    // A missing saltLength counts as 20, which matches none of the three named pairs and so gives
    // "0". E.g. SHA-384 with salt 48 gives SHA384-RSAPSS, while SHA-256 with salt 20 gives "0".
    const long salt = pss->saltLength == nullptr ? 20 : ASN1_INTEGER_get(pss->saltLength);
    if (hash == kSha256 && salt == 32) return "SHA256-RSAPSS";
    if (hash == kSha384 && salt == 48) return "SHA384-RSAPSS";
    if (hash == kSha512 && salt == 64) return "SHA512-RSAPSS";
    return "0";
}

std::string escapeDnValue(std::string_view v) {
    std::string out;
    for (std::size_t k = 0; k < v.size(); ++k) {
        const char c = v[k];
        bool escape = false;
        switch (c) {
            case ',':
            case '+':
            case '"':
            case '\\':
            case '<':
            case '>':
            case ';':
                escape = true;
                break;
            case ' ':
                escape = k == 0 || k == v.size() - 1;
                break;
            case '#':
                escape = k == 0;
                break;
            default:
                break;
        }
        if (escape) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// Trims whitespace and decodes standard base64, passing its error text through. The bytes then go
// through util::PemContentOr; an empty result is reported as "empty certificate", and decodeDer
// does the rest.
std::expected<DecodedCert, std::string> parseCert(const CertRes& record) {
    auto bytes = util::Base64DecodeStd(util::TrimSpace(record.Cert64));
    if (!bytes) return std::unexpected(bytes.error());
    std::vector<std::uint8_t> der = util::PemContentOr(*bytes);
    if (der.empty()) return std::unexpected(std::string("empty certificate"));
    return decodeDer(der);
}

// Takes labels and values from alternating entries, trims each value and drops pairs whose value
// is empty; a trailing label without a value is ignored. E.g. {"A", " x ", "B", ""} gives a single
// field A = x.
std::vector<certField> fields(std::span<const std::string> labelsAndValues) {
    std::vector<certField> out;
    for (std::size_t i = 0; i + 1 < labelsAndValues.size(); i += 2) {
        std::string value(util::TrimSpace(labelsAndValues[i + 1]));
        if (value.empty()) continue;
        out.push_back({labelsAndValues[i], std::move(value)});
    }
    return out;
}

std::vector<certField> fields(std::initializer_list<std::string> labelsAndValues) {
    return fields(std::span<const std::string>(labelsAndValues.begin(), labelsAndValues.size()));
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
    for (auto t : texts) {
        if (!t.empty()) return std::string(t);
    }
    return {};
}

std::vector<std::string> nonEmpty(std::span<const std::string> texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        if (!t.empty()) out.push_back(t);
    }
    return out;
}

// Classifies the key by its SubjectPublicKeyInfo algorithm OID, then adds detail from the decoded
// key when it decodes: the bit size for RSA and RSA-PSS, and the curve for EC. An RSA or EC key
// that fails to decode still gives the bare family name; other OIDs give "0".
std::string publicKeyText(const X509& cert) {
    ASN1_OBJECT* alg = nullptr;
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(&cert);
    if (spki == nullptr || X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, spki) != 1)
        return "0";
    const std::string oid = oidText(alg);
    // X509_get0_pubkey decodes the key on demand and may queue an error for unknown algorithms.
    ERR_set_mark();
    EVP_PKEY* key = X509_get0_pubkey(&cert);
    ERR_pop_to_mark();
    if (oid == kRsaEncryption || oid == kRsaPss) {
        if (key == nullptr) return "RSA";
        return fmt::format("RSA {} bit", EVP_PKEY_get_bits(key));
    }
    if (oid == kEcPublicKey) {
        char group[80] = {};
        std::size_t len = 0;
        if (key == nullptr ||
            EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) != 1) {
            return "ECDSA";
        }
        // EC_curve_nid2nist gives null for curves without a NIST name, and then the group name
        // itself is shown; prime256v1, for example, shows as P-256.
        const char* nist = EC_curve_nid2nist(OBJ_sn2nid(group));
        return fmt::format("ECDSA {}", nist != nullptr ? nist : group);
    }
    if (oid == kEd25519) return "Ed25519";
    if (oid == kDsa) return "DSA";
    if (isMlDsa(oid)) return "ML-DSA";
    return "0";
}

// Looks up the outer signatureAlgorithm OID in a fixed table, except RSASSA-PSS, which pssName
// resolves from its parameters. Two OIDs map to SHA1-RSA, and any OID not in the table gives "0".
std::string signatureAlgorithmText(const X509& cert) {
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, &cert);
    const std::string oid = algorOid(alg);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNames{{
        {"1.2.840.113549.1.1.4", "MD5-RSA"},
        {"1.2.840.113549.1.1.5", "SHA1-RSA"},
        {"1.3.14.3.2.29", "SHA1-RSA"},
        {"1.2.840.113549.1.1.11", "SHA256-RSA"},
        {"1.2.840.113549.1.1.12", "SHA384-RSA"},
        {"1.2.840.113549.1.1.13", "SHA512-RSA"},
        {"1.2.840.10040.4.3", "DSA-SHA1"},
        {"2.16.840.1.101.3.4.3.2", "DSA-SHA256"},
        {"1.2.840.10045.4.1", "ECDSA-SHA1"},
        {"1.2.840.10045.4.3.2", "ECDSA-SHA256"},
        {"1.2.840.10045.4.3.3", "ECDSA-SHA384"},
        {"1.2.840.10045.4.3.4", "ECDSA-SHA512"},
        {"1.3.101.112", "Ed25519"},
        {"2.16.840.1.101.3.4.3.17", "ML-DSA-44"},
        {"2.16.840.1.101.3.4.3.18", "ML-DSA-65"},
        {"2.16.840.1.101.3.4.3.19", "ML-DSA-87"},
    }};
    if (oid == kRsaPss) return pssName(alg);
    for (const auto& [id, name] : kNames) {
        if (id == oid) return std::string(name);
    }
    return "0";
}

// Copies bits 0 to 8 of the keyUsage BIT STRING into the low nine bits, bit i to 1u << i. An
// absent or undecodable extension gives 0.
unsigned keyUsageBits(const X509& cert) {
    ExtPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free> usage(cert, NID_key_usage);
    if (usage.p == nullptr) return 0;
    unsigned bits = 0;
    for (int i = 0; i < 9; ++i) {
        if (ASN1_BIT_STRING_get_bit(usage.p, i)) bits |= 1u << i;
    }
    return bits;
}

// Names each set flag in table order, joined by ", "; flags without a table entry add nothing, and
// no set flags give the empty text.
std::string keyUsageText(unsigned bits) {
    static constexpr std::array<std::pair<unsigned, std::string_view>, 7> kNames{{
        {KeyUsageDigitalSignature, "Тоон гарын үсэг"},
        {KeyUsageContentCommitment, "Няцаалтгүй байдал"},
        {KeyUsageKeyEncipherment, "Түлхүүр шифрлэх"},
        {KeyUsageDataEncipherment, "Өгөгдөл шифрлэх"},
        {KeyUsageKeyAgreement, "Түлхүүр тохиролцох"},
        {KeyUsageCertSign, "Гэрчилгээ баталгаажуулах"},
        {KeyUsageCRLSign, "CRL баталгаажуулах"},
    }};
    std::vector<std::string> names;
    for (const auto& [bit, name] : kNames) {
        if (bits & bit) names.emplace_back(name);
    }
    return join(names, ", ");
}

// Each extendedKeyUsage OID as dotted text, in extension order; empty when the extension is absent
// or undecodable.
std::vector<std::string> extKeyUsages(const X509& cert) {
    ExtPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(cert, NID_ext_key_usage);
    std::vector<std::string> out;
    if (eku.p == nullptr) return out;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.p); ++i)
        out.push_back(oidText(sk_ASN1_OBJECT_value(eku.p, i)));
    return out;
}

// Names usages in input order. OIDs not in the table are dropped, and a repeated OID is named each
// time it appears.
std::string extKeyUsageText(std::span<const std::string> usages) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames{{
        {"2.5.29.37.0", "Бүх зориулалт"},
        {"1.3.6.1.5.5.7.3.1", "Сервер баталгаажуулалт"},
        {"1.3.6.1.5.5.7.3.2", "Клиент баталгаажуулалт"},
        {"1.3.6.1.5.5.7.3.3", "Код гарын үсэглэх"},
        {"1.3.6.1.5.5.7.3.4", "Имэйл хамгаалалт"},
        {"1.3.6.1.5.5.7.3.8", "Цагийн тэмдэг"},
        {"1.3.6.1.5.5.7.3.9", "OCSP"},
    }};
    std::vector<std::string> names;
    for (const auto& u : usages) {
        for (const auto& [oid, name] : kNames) {
            if (u == oid) names.emplace_back(name);
        }
    }
    return join(names, ", ");
}

// Upper-case hex bytes separated by colons, e.g. {0x0A, 0xFF} gives "0A:FF"; empty input gives
// empty text.
std::string hexColons(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ':';
        out += fmt::format("{:02X}", bytes[i]);
    }
    return out;
}

// Orders the output by the kNamed table, not by the name's own order. All text values of one type
// are joined with '+' into one element, e.g. two OU values give "OU=a+OU=b". Attributes of other
// types, and named types whose value is not text, follow in reverse encoding order as OID=#hex of
// their DER value. Elements are joined with ','.
std::string distinguishedNameText(const X509_NAME* name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kNamed{{
        {"2.5.4.5", "SERIALNUMBER"},
        {"2.5.4.3", "CN"},
        {"2.5.4.11", "OU"},
        {"2.5.4.10", "O"},
        {"2.5.4.17", "POSTALCODE"},
        {"2.5.4.9", "STREET"},
        {"2.5.4.7", "L"},
        {"2.5.4.8", "ST"},
        {"2.5.4.6", "C"},
    }};
    const auto attrs = nameAttributes(name);
    auto named = [&](const NameAttribute& a) {
        return a.Text &&
               std::ranges::any_of(kNamed, [&](const auto& n) { return n.first == a.Type; });
    };
    std::vector<std::string> elements;
    for (const auto& [oid, label] : kNamed) {
        std::string element;
        for (const auto& a : attrs) {
            if (a.Type != oid || !a.Text) continue;
            if (!element.empty()) element += '+';
            element += fmt::format("{}={}", label, escapeDnValue(a.Value));
        }
        if (!element.empty()) elements.push_back(std::move(element));
    }
    for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
        if (named(*it)) continue;
        elements.push_back(fmt::format("{}=#{}", it->Type, util::HexLower(it->ValueDer)));
    }
    return join(elements, ",");
}

// Formats the local time with the zone offset as ±HH:MM taken from tm_gmtoff, e.g. -19800 seconds
// prints "-05:30"; empty when localTime fails.
std::string timeText(std::chrono::sys_seconds t) {
    const auto tm = localTime(t);
    if (!tm) return {};
    const long off = tm->tm_gmtoff;
    const long absOff = off < 0 ? -off : off;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", tm->tm_year + 1900,
                       tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
                       off < 0 ? '-' : '+', absOff / 3600, (absOff % 3600) / 60);
}

std::vector<certSection> certSections(const CertRes& record, std::chrono::sys_seconds now) {
    const auto& c = record.Certificate;
    // A decoding failure is not fatal: x stays null and only the record's own fields fill the
    // sections.
    auto decodedOr = parseCert(record);
    const X509* x = decodedOr ? decodedOr->x509.get() : nullptr;

    std::string email = firstNonEmpty({c.Email, c.CertEmail});
    if (email.empty() && x) email = join(emailAddresses(*x), ", ");
    std::string country = c.Country;
    if (country.empty() && x) country = join(nameValues(X509_get_subject_name(x), "2.5.4.6"), ", ");
    const std::string unit = x ? join(nameValues(X509_get_subject_name(x), "2.5.4.11"), ", ") : "";
    std::string issuerName = x ? commonName(X509_get_issuer_name(x)) : "";
    // The record's Subject stands in when the issuer has no common name or the certificate did not
    // decode.
    if (issuerName.empty()) issuerName = record.Subject;
    std::string issuerUnit;
    std::string issuerDn;
    std::string usage;
    if (x) {
        const X509_NAME* issuer = X509_get_issuer_name(x);
        // The issuer unit uses the OU values, or the O values when there are no OU values.
        issuerUnit = firstNonEmpty({join(nameValues(issuer, "2.5.4.11"), ", "),
                                    join(nameValues(issuer, "2.5.4.10"), ", ")});
        issuerDn = distinguishedNameText(issuer);
        const auto ekus = extKeyUsages(*x);
        const std::array<std::string, 2> parts{keyUsageText(keyUsageBits(*x)),
                                               extKeyUsageText(ekus)};
        // nonEmpty keeps the separator out when only one of the two usage texts is present.
        usage = join(nonEmpty(parts), ", ");
    }
    std::string holder = holderName(record);
    if (!email.empty()) holder += " <" + email + ">";
    const std::string city(util::TrimSpace(c.Locality + " " + c.State));

    std::string notBefore;
    std::string notAfter;
    std::string status;
    // A zero NotValidBefore counts as unset, so the start field is left out.
    if (c.NotValidBefore != 0) notBefore = timeText(fromUnixSeconds(c.NotValidBefore));
    // certNotAfter decides the end time, and the status text compares it with now.
    if (const auto end = certNotAfter(&record)) {
        notAfter = timeText(*end);
        status = expiryText(*end, now);
    }

    std::string serial = record.Serial;
    // A serial in the record takes precedence over the one read from the certificate.
    if (serial.empty() && x) serial = serialNumberHex(*x, true);
    std::string key;
    std::string algorithm;
    std::string sha256Text;
    std::string sha1Text;
    if (x) {
        key = publicKeyText(*x);
        algorithm = signatureAlgorithmText(*x);
        // Both fingerprints are taken over the decoded DER bytes, not the base64 text.
        sha256Text = hexColons(sha256(decodedOr->der));
        sha1Text = hexColons(sha1(decodedOr->der));
    }

    std::vector<certSection> sections{
        {"Ерөнхий", fields({"Эзэмшигч", holder, "Нэгж", unit, "Олгогч", issuerName,
                            "Олгогчийн нэгж", issuerUnit, "Хүчинтэй эхлэх", notBefore, "Дуусах",
                            notAfter, "Төлөв", status, "Зориулалт", usage})},
        {"Эзэмшигчийн мэдээлэл",
         fields({"Регистр", c.RegNum, "Байгууллага", c.OrganizationName, "Албан тушаал", c.Title,
                 "Утас", c.PhoneNo, "Хот / аймаг", city, "Улс", country})},
        {"Техникийн мэдээлэл",
         fields({"Serial", serial, "Түлхүүр", key, "Гарын үсгийн алгоритм", algorithm,
                 "Олгогч (DN)", issuerDn, "SHA-256", sha256Text, "SHA-1", sha1Text})},
    };
    // fields already drops empty values, and a section left with no fields is removed entirely.
    std::erase_if(sections, [](const certSection& s) { return s.Fields.empty(); });
    return sections;
}

}  // namespace tavro::cert
