/*
 * Implements the DER Reader and the certificate view built on it. Reader::next decodes one
 * identifier and length at the current position and hands out subspans of the input, so every
 * Element borrows the caller's buffer. single, isDerFramed, viewCertificate and extensionValue
 * each open fresh Readers over nested content to walk one level at a time. OpenSSL is used only to
 * turn an OID element into dotted text, and its error queue is restored afterwards.
 */
#include "cert/der.hpp"

#include "cert/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <memory>

namespace tavro::cert::der {

// Gives nothing once the reader has failed, so nextIf on a failed reader never consumes.
std::optional<std::uint8_t> Reader::peekTag() const {
    if (failed_ || pos_ >= data_.size()) return std::nullopt;
    return data_[pos_];
}

std::optional<Element> Reader::next() {
    if (failed_ || pos_ >= data_.size()) return std::nullopt;
    auto fail = [this]() -> std::optional<Element> {
        failed_ = true;
        return std::nullopt;
    };
    const std::size_t start = pos_;
    const std::size_t left = data_.size() - pos_;
    // Two octets are the smallest header, so a single trailing byte fails the reader.
    if (left < 2) return fail();
    const std::uint8_t tag = data_[pos_];
    if ((tag & 0x1F) == 0x1F) return fail();  // high tag numbers never occur in what we read
    std::size_t len = data_[pos_ + 1];
    std::size_t header = 2;
    // In the long form the low seven bits count the length octets that follow, read big-endian.
    // E.g. 82 01 00 gives n = 2, len = 256 and header = 4.
    if (len & 0x80) {
        const std::size_t n = len & 0x7F;
        // 0x80 is the indefinite form (BER only); more than four length octets is no certificate.
        if (n == 0 || n > 4 || left < 2 + n) return fail();
        if (data_[pos_ + 2] == 0) return fail();  // not minimal
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | data_[pos_ + 2 + i];
        if (len < 0x80) return fail();  // the short form was required
        header += n;
    }
    // left is at least header here, so the subtraction cannot wrap even for a four-octet length.
    if (len > left - header) return fail();
    pos_ += header + len;
    Element e;
    e.tag = tag;
    // content and whole are views into data_, so they stay valid only while the caller's bytes
    // live.
    e.content = data_.subspan(start + header, len);
    e.whole = data_.subspan(start, header + len);
    return e;
}

// peekTag gives nullopt at the end or after a failure, which never equals a tag, so nothing is
// consumed then. When the tag matches but framing fails, the reader is left failed.
std::optional<Element> Reader::nextIf(std::uint8_t tag) {
    if (peekTag() != tag) return std::nullopt;
    return next();
}

// Fails on empty input, a framing error, or any byte after the first element.
std::optional<Element> single(Bytes data) {
    Reader r(data);
    auto e = r.next();
    if (!e || !r.atEnd()) return std::nullopt;
    return e;
}

namespace {

// Recursion stops at depth 64 to bound stack use. The loop ends when next gives nullopt, either at
// the end or on a failure, and atEnd tells the two apart.
bool framedContent(const Element& e, int depth) {
    if (!e.constructed()) return true;
    if (depth >= 64) return false;
    Reader r(e.content);
    while (auto child = r.next()) {
        if (!framedContent(*child, depth + 1)) return false;
    }
    return r.atEnd();
}

}  // namespace

bool isDerFramed(Bytes data) {
    const auto e = single(data);
    return e && framedContent(*e, 0);
}

std::optional<std::string> oidText(const Element& oid) {
    if (oid.tag != kOid || oid.content.empty()) return std::nullopt;
    // d2i_ASN1_OBJECT needs the full TLV, so the whole view is passed, not just the content. Empty
    // content is refused before OpenSSL sees it.
    const unsigned char* p = oid.whole.data();
    // d2i pushes onto the thread's error queue when it refuses the encoding; leave it as it was.
    ERR_set_mark();
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(
        d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.whole.size())), &ASN1_OBJECT_free);
    ERR_pop_to_mark();
    if (!obj) return std::nullopt;
    // This cert::oidText overload takes an ASN1_OBJECT; an empty result from it counts as failure.
    std::string text = cert::oidText(obj.get());
    if (text.empty()) return std::nullopt;
    return text;
}

// Optional fields are skipped with nextIf, which leaves the reader where it was when the tag
// differs. The signature algorithm, issuer, subject and public key are only checked for being
// SEQUENCEs.
std::optional<CertificateView> viewCertificate(Bytes certificate) {
    auto outer = single(certificate);
    if (!outer || outer->tag != kSequence) return std::nullopt;
    Reader cert(outer->content);
    auto tbs = cert.nextIf(kSequence);
    if (!tbs) return std::nullopt;

    Reader r(tbs->content);
    CertificateView v;
    r.nextIf(contextTag(0, true));  // version
    auto serial = r.nextIf(kInteger);
    auto signature = r.nextIf(kSequence);
    auto issuer = r.nextIf(kSequence);
    auto validity = r.nextIf(kSequence);
    if (!serial || !signature || !issuer || !validity) return std::nullopt;
    v.serial = *serial;

    Reader times(validity->content);
    auto notBefore = times.next();
    auto notAfter = times.next();
    if (!notBefore || !notAfter || !times.atEnd()) return std::nullopt;
    // Each time must be UTCTime or GeneralizedTime; its digits are not checked here.
    for (const Element* t : {&*notBefore, &*notAfter}) {
        if (t->tag != kUtcTime && t->tag != kGeneralizedTime) return std::nullopt;
    }
    v.notBefore = *notBefore;
    v.notAfter = *notAfter;

    auto subject = r.nextIf(kSequence);
    auto spki = r.nextIf(kSequence);
    if (!subject || !spki) return std::nullopt;
    r.nextIf(contextTag(1, false));  // issuerUniqueID
    r.nextIf(contextTag(2, false));  // subjectUniqueID
    if (auto ext = r.nextIf(contextTag(3, true))) {
        auto list = single(ext->content);
        if (!list || list->tag != kSequence) return std::nullopt;
        v.extensions = *list;
    }
    // Any element left in TBSCertificate after the optional fields, or a framing failure, rejects
    // the certificate. The fields after TBSCertificate in the outer SEQUENCE are never read.
    if (!r.atEnd()) return std::nullopt;
    return v;
}

// Walks the Extension SEQUENCEs in order and returns the first match. A malformed extension before
// the match gives nullopt, and one after it is never read. The critical BOOLEAN is optional and
// skipped, and OIDs are compared as raw content octets.
std::optional<Bytes> extensionValue(const CertificateView& view, Bytes oidContent) {
    if (!view.extensions) return std::nullopt;
    Reader list(view.extensions->content);
    while (auto ext = list.next()) {
        if (ext->tag != kSequence) return std::nullopt;
        Reader fields(ext->content);
        auto id = fields.nextIf(kOid);
        if (!id) return std::nullopt;
        fields.nextIf(kBoolean);  // critical
        auto value = fields.nextIf(kOctetString);
        if (!value || !fields.atEnd()) return std::nullopt;
        if (std::ranges::equal(id->content, oidContent)) return value->content;
    }
    return std::nullopt;
}

}  // namespace tavro::cert::der
