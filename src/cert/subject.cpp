/*
 * Maps a certificate subject onto a Certificate record through one fixed table from dotted
 * attribute type to record key. GetDNFromCert first reduces the attributes to the last one for
 * each key. It then writes each survivor through FieldByKey and SetByKey, and fails on the first
 * surviving value that is not text. The X509_NAME overload gets the attributes from
 * nameAttributes.
 */
#include "cert/subject.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tavro::cert {
namespace {

// Attribute type → record key. Keys that no Certificate field carries are dropped when the
// record is filled (C, OU, street_address, initials, generation_qualifier, dn_qualifier,
// pseudonym, DC, business_category).
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kOid{{
    {"2.5.4.6", "C"},
    {"2.5.4.10", "organization_name"},
    {"2.5.4.11", "OU"},
    {"2.5.4.3", "common_name"},
    {"2.5.4.4", "surname"},
    {"2.5.4.5", "serial_number"},
    {"2.5.4.7", "locality"},
    {"2.5.4.8", "state"},
    {"2.5.4.9", "street_address"},
    {"2.5.4.12", "title"},
    {"2.5.4.97", "othername"},
    {"2.5.4.17", "postal_code"},
    {"2.5.4.42", "givenname"},
    {"2.5.4.43", "initials"},
    {"2.5.4.44", "generation_qualifier"},
    {"2.5.4.46", "dn_qualifier"},
    {"2.5.4.65", "pseudonym"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"1.2.840.113549.1.9.1", "email"},
    {"0.9.2342.19200300.100.1.1", "user_id"},
    {"2.5.4.13", "type"},
    {"1.3.6.1.5.5.7.9.3", "gender"},
    {"2.5.4.15", "business_category"},
}};

}  // namespace

// A linear scan over the table's 23 entries. Each id appears once, so the first match is the only
// one.
std::optional<std::string_view> oidKey(std::string_view oid) {
    for (const auto& [id, key] : kOid) {
        if (id == oid) return key;
    }
    return std::nullopt;
}

// Works in two passes, reducing first and filling second, so the text check below only sees the
// attribute that wins each key.
std::expected<Certificate, std::string> GetDNFromCert(std::span<const NameAttribute> subject) {
    // Key → the attribute that wrote it last.
    std::vector<std::pair<std::string_view, const NameAttribute*>> values;
    for (const auto& a : subject) {
        const auto key = oidKey(a.Type);
        if (!key) continue;
        // Keys keep their first-seen order, while a later attribute of the same key replaces the
        // pointer. For example, CN=a followed by CN=b leaves common_name as b.
        auto it = std::find_if(values.begin(), values.end(),
                               [&](const auto& v) { return v.first == *key; });
        if (it != values.end()) {
            // The pointers refer into subject and are only used before this call returns.
            it->second = &a;
        } else {
            values.emplace_back(*key, &a);
        }
    }
    Certificate record;
    for (const auto& [key, a] : values) {
        // Keys without a field, such as C or OU, are skipped before the text check. A non-text
        // value under them therefore never fails the parse.
        if (record.FieldByKey(key) == nullptr) continue;
        // Only the winning attribute is checked, so an earlier non-text attribute that a later
        // text one replaced is not an error.
        if (!a->Text)
            return std::unexpected("certificate subject: the value of " + a->Type + " is not text");
        record.SetByKey(key, a->Value);
    }
    return record;
}

std::expected<Certificate, std::string> GetDNFromCert(const X509_NAME* subject) {
    // attrs is held in a local variable so that the pointers the span overload stores stay valid
    // for the whole call.
    const auto attrs = nameAttributes(subject);
    return GetDNFromCert(attrs);
}

}  // namespace tavro::cert
