/*
 * Produces the certificate texts declared in the header by reading the DER with the der reader
 * instead of a full decoder. certificateText only wraps base64; serialText, validToText and
 * subjectAltNameText each view the certificate with der::viewCertificate first and give the empty
 * string when that fails. For the subject alternative name, extensionValue finds the extension,
 * generalNameEntries builds a tree of XmlEntry values, and writeEntry writes that tree with
 * four-space indents and CR LF line ends. Content is escaped by escapeXmlContent when an entry is
 * built, so writeEntry copies it unchanged.
 */
#include "cert/cert_text.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cert/der.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"

namespace tavro::cert {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::array<std::uint8_t, 3> kSubjectAltNameOid{0x55, 0x1D, 0x11};  // 2.5.29.17

// Reinterprets the octets as characters without copying, so the view is valid only while the DER
// buffer it came from lives.
std::string_view asText(der::Bytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Bytes up to the first zero byte.
std::string_view untilNul(der::Bytes b) {
    const auto text = asText(b);
    // When there is no zero byte, find returns npos and substr keeps the whole text.
    return text.substr(0, text.find('\0'));
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Parses exactly n decimal digits starting at index at. It gives nullopt when the range runs past
// the end or any character is not a digit, e.g. digits("251231", 2, 2) gives 12.
std::optional<unsigned> digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!isDigit(s[i])) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
}

// One entry of the document: a name with an optional attribute list, content and children.
struct XmlEntry {
    std::string tag;        // element name with its attributes, e.g. name type="oid" oid="1.2"
    std::string closeName;  // element name alone
    std::string content;    // already escaped
    std::vector<XmlEntry> children;
};

// Appends one entry after depth*4 spaces. A leaf without content becomes a self-closing tag and a
// leaf with content goes on one line. An entry with children opens on its own line, writes each
// child at depth+1, then closes at the same indent. The content of an entry that has children is
// not written.
void writeEntry(std::string& out, const XmlEntry& e, int depth) {
    const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
    out += indent;
    if (e.children.empty()) {
        if (e.content.empty()) {
            out += fmt::format("<{}/>", e.tag);
        } else {
            out += fmt::format("<{}>{}</{}>", e.tag, e.content, e.closeName);
        }
        out += kCrLf;
        return;
    }
    out += fmt::format("<{}>", e.tag);
    out += kCrLf;
    for (const auto& child : e.children) writeEntry(out, child, depth + 1);
    out += indent;
    out += fmt::format("</{}>", e.closeName);
    out += kCrLf;
}

// Only UTF8String, IA5String and PrintableString values become text; other value types leave the
// entry's content empty.
bool isTextTag(std::uint8_t tag) {
    return tag == der::kUtf8String || tag == der::kIa5String || tag == der::kPrintableString;
}

// otherName ::= SEQUENCE { type-id OID, value [0] EXPLICIT ANY } under an implicit [0].
std::optional<XmlEntry> otherNameEntry(const der::Element& g) {
    // g is the implicit [0], so its content holds the SEQUENCE's fields directly and they are read
    // without unwrapping a SEQUENCE.
    der::Reader r(g.content);
    auto id = r.nextIf(der::kOid);
    auto wrapper = r.nextIf(der::contextTag(0, true));
    // A missing id or wrapper, or anything after the wrapper, rejects the whole GeneralNames.
    if (!id || !wrapper || !r.atEnd()) return std::nullopt;
    auto oid = der::oidText(*id);
    // The explicit [0] wrapper must hold exactly one element, the value itself.
    auto value = der::single(wrapper->content);
    if (!oid || !value) return std::nullopt;
    XmlEntry e{fmt::format("name type=\"oid\" oid=\"{}\"", *oid), "name", {}, {}};
    // An OCTET STRING value is cut at its first zero byte. A value of any other non-text type
    // leaves the content empty, which gives a self-closing name element carrying only the oid
    // attribute.
    if (value->tag == der::kOctetString) {
        e.content = escapeXmlContent(untilNul(value->content));
    } else if (isTextTag(value->tag)) {
        e.content = escapeXmlContent(asText(value->content));
    }
    return e;
}

// directoryName: [4] EXPLICIT Name; one child per RDN, named by the RDN's first attribute.
std::optional<XmlEntry> directoryNameEntry(const der::Element& g) {
    // The explicit [4] must contain exactly one Name, and that Name must be a SEQUENCE of RDN
    // SETs.
    auto name = der::single(g.content);
    if (!name || name->tag != der::kSequence) return std::nullopt;
    XmlEntry e{"directoryName", "directoryName", {}, {}};
    der::Reader rdns(name->content);
    while (!rdns.atEnd()) {
        auto rdn = rdns.nextIf(der::kSet);
        if (!rdn) return std::nullopt;
        der::Reader atvs(rdn->content);
        std::optional<XmlEntry> child;
        bool first = true;
        while (!atvs.atEnd()) {
            auto atv = atvs.nextIf(der::kSequence);
            if (!atv) return std::nullopt;
            der::Reader parts(atv->content);
            auto type = parts.nextIf(der::kOid);
            auto value = parts.next();
            if (!type || !value || !parts.atEnd()) return std::nullopt;
            auto oid = der::oidText(*type);
            if (!oid) return std::nullopt;
            if (first && isTextTag(value->tag) && !value->content.empty()) {
                child = XmlEntry{*oid, *oid, escapeXmlContent(asText(value->content)), {}};
            }
            first = false;
        }
        // An empty SET, or one whose first value is not usable text, adds no child instead of
        // failing the name.
        if (child) e.children.push_back(std::move(*child));
    }
    return e;
}

// Parses the extnValue as exactly one GeneralNames SEQUENCE and turns each GeneralName into an
// entry, in encoding order. A malformed element, a tag outside the context class or a tag number
// above 8 makes the whole result nullopt, which callers turn into the empty text.
std::optional<std::vector<XmlEntry>> generalNameEntries(der::Bytes value) {
    auto names = der::single(value);
    if (!names || names->tag != der::kSequence) return std::nullopt;
    std::vector<XmlEntry> entries;
    der::Reader r(names->content);
    while (!r.atEnd()) {
        auto g = r.next();
        if (!g) return std::nullopt;
        // The top two bits hold the class, and every GeneralName choice is context-specific.
        if ((g->tag & 0xC0) != der::kContextClass) return std::nullopt;
        // The Reader refuses the high-tag form, so the low five bits hold the whole tag number.
        const unsigned number = g->tag & 0x1F;
        const bool constructed = g->constructed();
        // The string choices must be primitive, so a constructed encoding is refused. The content
        // is cut at its first zero byte and escaped, e.g. a primitive [2] holding a.example gives
        // <dnsName>a.example</dnsName>.
        auto simple = [&](std::string_view element) -> bool {
            if (constructed) return false;
            entries.push_back(XmlEntry{std::string(element),
                                       std::string(element),
                                       escapeXmlContent(untilNul(g->content)),
                                       {}});
            return true;
        };
        switch (number) {
            case 0: {
                if (!constructed) return std::nullopt;
                auto e = otherNameEntry(*g);
                if (!e) return std::nullopt;
                entries.push_back(std::move(*e));
                break;
            }
            case 1:
                if (!simple("rfc822Name")) return std::nullopt;
                break;
            case 2:
                if (!simple("dnsName")) return std::nullopt;
                break;
            case 6:
                if (!simple("uniformResourceIdentifier")) return std::nullopt;
                break;
            case 4: {
                if (!constructed) return std::nullopt;
                auto e = directoryNameEntry(*g);
                if (!e) return std::nullopt;
                entries.push_back(std::move(*e));
                break;
            }
            // These choices are only checked for being context-class elements the Reader can
            // frame. Their content is not examined and they add no entry.
            case 3:
            case 5:
            case 7:
            case 8:
                break;  // x400Address, ediPartyName, iPAddress, registeredID are not shown
            default:
                return std::nullopt;
        }
    }
    return entries;
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of a numeric character reference starting at s[i] == '&', or 0.
std::size_t numericReferenceLength(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    if (j >= s.size() || s[j] != '#') return 0;
    ++j;
    bool hex = false;
    // An x or X after &# switches the digits to hexadecimal.
    if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) {
        hex = true;
        ++j;
    }
    const std::size_t start = j;
    while (j < s.size() && (hex ? isHexDigit(s[j]) : isDigit(s[j]))) ++j;
    // At least one digit and a closing semicolon are required, and the value is not range-checked.
    // E.g. "&#x41;" ends with ';' at i+5, so the length is 6, while "&#;" or "&#12" without ';'
    // give 0.
    if (j == start || j >= s.size() || s[j] != ';') return 0;
    return j - i + 1;
}

}  // namespace

// Copies each complete numeric character reference unchanged, so already escaped input is not
// escaped twice. E.g. "A&#38;B<" becomes "A&#38;B&lt;", while "A&B" becomes "A&amp;B". Quotes are
// left alone, so the result is only fit for element content, not attribute values.
std::string escapeXmlContent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            if (const std::size_t n = numericReferenceLength(text, i); n != 0) {
                out += text.substr(i, n);
                // Skips the rest of the reference; the loop's own increment steps past the ';'.
                i += n - 1;
            } else {
                out += "&amp;";
            }
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    return out;
}

std::string certificateText(std::span<const std::uint8_t> der) {
    const std::string b64 = util::Base64Encode(der);
    std::string out;
    // Reserves room for the base64 plus one CR LF per started 64-character line, with one spare
    // pair when the length is an exact multiple of 64. E.g. 100 characters need 100/64+1 = 2 line
    // ends.
    out.reserve(b64.size() + (b64.size() / 64 + 1) * 2);
    for (std::size_t i = 0; i < b64.size(); i += 64) {
        // append with a count of 64 stops at the end of the string, so the last line may be
        // shorter.
        out.append(b64, i, 64);
        out += kCrLf;
    }
    return out;
}

std::string serialText(std::span<const std::uint8_t> der) {
    const auto view = der::viewCertificate(der);
    if (!view) return {};
    // An INTEGER with no content octets still reads, and it is reported as "00" instead of the
    // empty text.
    if (view->serial.content.empty()) return "00";
    return util::HexUpper(view->serial.content);
}

std::string validToText(std::span<const std::uint8_t> der) {
    const auto view = der::viewCertificate(der);
    if (!view) return {};
    const std::string_view t = asText(view->notAfter.content);
    std::optional<unsigned> year;
    std::size_t at = 0;
    if (view->notAfter.tag == der::kUtcTime) {
        // UTCTime has a two-digit year: 50 to 99 become 1950 to 1999 and 00 to 49 become 2000 to
        // 2049, e.g. "491231235959Z" gives 2049. The month then starts at offset 2.
        if (auto yy = digits(t, 0, 2)) year = *yy >= 50 ? 1900 + *yy : 2000 + *yy;
        at = 2;
    } else {
        // GeneralizedTime has four year digits, so the month starts at offset 4.
        year = digits(t, 0, 4);
        at = 4;
    }
    const auto mon = digits(t, at, 2);
    const auto mday = digits(t, at + 2, 2);
    const auto hour = digits(t, at + 4, 2);
    const auto min = digits(t, at + 6, 2);
    // Seconds are optional: when the two characters are absent or not digits, 0 is used, e.g.
    // UTCTime "2512312359Z" reads as 23:59:00. Nothing after the seconds is checked.
    const unsigned sec = digits(t, at + 8, 2).value_or(0);
    // Only hour, minute and second are range-checked here; month and day are checked by the
    // calendar below.
    if (!year || !mon || !mday || !hour || !min || *hour > 23 || *min > 59 || sec > 59) return {};
    using namespace std::chrono;
    const year_month_day date{std::chrono::year{static_cast<int>(*year)}, month{*mon}, day{*mday}};
    // ok() rejects month 0 or 13 and days past the month's end, such as 30 February.
    if (!date.ok()) return {};
    static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The weekday comes from the date itself; c_encoding gives 0 for Sunday, which matches the
    // order of kDays.
    const weekday wd{sys_days{date}};
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()], *mday,
                       kMonths[*mon - 1], *year, *hour, *min, sec);
}

// An empty GeneralNames, or one with only choices that add no entry, still gives a document with a
// self-closing root; only a parse failure gives the empty text.
std::string subjectAltNameXml(std::span<const std::uint8_t> generalNames) {
    const auto entries = generalNameEntries(generalNames);
    if (!entries) return {};
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    out += kCrLf;
    if (entries->empty()) {
        out += "<SubjectAltName/>";
        out += kCrLf;
        return out;
    }
    out += "<SubjectAltName>";
    out += kCrLf;
    // Entries start at depth 1, so they sit four spaces in under the root.
    for (const auto& e : *entries) writeEntry(out, e, 1);
    out += "</SubjectAltName>";
    out += kCrLf;
    return out;
}

std::string subjectAltNameText(std::span<const std::uint8_t> der) {
    const auto view = der::viewCertificate(der);
    if (!view) return {};
    // Takes the first extension whose OID content equals kSubjectAltNameOid. A certificate without
    // it, or with a malformed extension list, gives the empty text.
    const auto value = der::extensionValue(*view, kSubjectAltNameOid);
    if (!value) return {};
    return subjectAltNameXml(*value);
}

}  // namespace tavro::cert
