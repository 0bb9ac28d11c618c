#pragma once
// A small reader for DER: walks tag-length-value elements without allocating, and views the
// parts of a certificate whose texts depend on the exact encoding (serial octets, times as
// written, the subject-alternative-name extension). OpenSSL's decoder normalises or rejects
// some of these, so the certificate texts read them here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavro::cert::der {

using Bytes = std::span<const std::uint8_t>;

// Identifier octets of the universal and context tags we read.
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kUtf8String = 0x0C;
inline constexpr std::uint8_t kPrintableString = 0x13;
inline constexpr std::uint8_t kIa5String = 0x16;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;

inline constexpr std::uint8_t kConstructed = 0x20;
inline constexpr std::uint8_t kContextClass = 0x80;
// Context tag [n], primitive or constructed.
constexpr std::uint8_t contextTag(unsigned n, bool constructed) {
    return static_cast<std::uint8_t>(kContextClass | (constructed ? kConstructed : 0) | n);
}

struct Element {
    std::uint8_t tag = 0;  // the identifier octet (class, constructed bit, number below 31)
    Bytes content;         // the content octets
    Bytes whole;           // identifier, length and content

    bool constructed() const { return (tag & kConstructed) != 0; }
};

// Reads consecutive elements of one level. Only the definite, minimal length forms of DER and
// tag numbers below 31 are accepted; anything else makes next() fail and the reader stays failed.
class Reader {
  public:
    explicit Reader(Bytes data) : data_(data) {}

    bool atEnd() const { return !failed_ && pos_ == data_.size(); }
    bool failed() const { return failed_; }
    // The tag of the next element, without consuming it.
    std::optional<std::uint8_t> peekTag() const;
    std::optional<Element> next();
    // Consumes the next element only when it carries the tag.
    std::optional<Element> nextIf(std::uint8_t tag);

  private:
    Bytes data_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Parses data as exactly one element (no trailing bytes).
std::optional<Element> single(Bytes data);

// True when data is exactly one element and every element inside each constructed one, at every
// depth, is framed as the Reader accepts (definite minimal lengths, tag numbers below 31). The
// content of primitive elements is not looked into. Nesting deeper than 64 levels is refused.
bool isDerFramed(Bytes data);

// Dotted-decimal text of an OBJECT IDENTIFIER element; nullopt when its content is malformed.
std::optional<std::string> oidText(const Element& oid);

// The parts of a certificate that the texts need, as views into its DER.
struct CertificateView {
    Element serial;     // the serialNumber INTEGER
    Element notBefore;  // UTCTime or GeneralizedTime
    Element notAfter;
    std::optional<Element> extensions;  // the SEQUENCE OF Extension inside [3]
};

// Views a DER certificate; nullopt when its outer structure is not a certificate.
std::optional<CertificateView> viewCertificate(Bytes certificate);

// The extnValue octets of the first extension with this OID content (e.g. 55 1D 11).
std::optional<Bytes> extensionValue(const CertificateView& view, Bytes oidContent);

}  // namespace tavro::cert::der
