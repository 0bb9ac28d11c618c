/*
 * Turns one token certificate's encoded text into a CertRes, or into a CertSkip that says why it
 * was left out. The text loses its CR LF pairs, is base64-decoded up to its first fault, is
 * unwrapped from a PEM block if it holds one, and is parsed as DER. The subject DN comes from the
 * parsed certificate, while serial, expiry text and alternative name come from the DER bytes.
 * RegNum takes the first non-blank of Othername and UserId, else CivilId.
 */
#include "token/cert_res.hpp"

#include <openssl/x509.h>

#include <algorithm>

#include "cert/cert_text.hpp"
#include "cert/subject.hpp"
#include "cert/x509.hpp"
#include "util/base64.hpp"
#include "util/pem.hpp"
#include "util/text.hpp"

namespace tavro {
namespace {

// Each CR that is directly followed by LF is dropped together with that LF, and a lone CR or LF
// stays: "AB\r\nCD\n" gives "ABCD\n".
std::string withoutCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// An absent or non-positive time becomes 0: nullopt gives 0, -5 gives 0, 42 gives 42.
std::uint64_t seconds(std::optional<std::int64_t> t) {
    return t && *t > 0 ? static_cast<std::uint64_t>(*t) : 0;
}

}  // namespace

std::expected<CertRes, CertSkip> tokenCertRes(RequestType type, std::int64_t slot,
                                              std::int64_t index, std::string_view encoded) {
    // An empty text skips with no error text, so the caller logs only the message.
    if (encoded.empty()) return std::unexpected(CertSkip{"certificate has no encoding", {}});
    std::string cert64 = withoutCrLf(encoded);
    // What decodes before a fault is used, as the token's own encoder never produces one.
    const std::vector<std::uint8_t> bytes = util::PemContentOr(util::Base64DecodeStdPrefix(cert64));
    auto decoded = cert::decodeDer(bytes);
    if (!decoded) return std::unexpected(CertSkip{"skip unparsable certificate", decoded.error()});
    auto subject = cert::GetDNFromCert(X509_get_subject_name(decoded->x509.get()));
    if (!subject)
        return std::unexpected(
            CertSkip{"skip certificate with unreadable subject", subject.error()});

    const auto& der = decoded->der;
    CertRes res;
    res.Type = type;
    res.Slot = slot;
    res.Index = index;
    // These three texts come from the DER bytes, not from the parsed X509 object.
    res.Name = cert::subjectAltNameText(der);
    res.Serial = cert::serialText(der);
    res.ExpireDate = cert::validToText(der);
    res.Certificate = std::move(*subject);
    res.Certificate.SerialNumber = res.Serial;
    res.Certificate.NotValidAfter = seconds(cert::notAfterSeconds(*decoded->x509));
    res.Certificate.NotValidBefore = seconds(cert::notBeforeSeconds(*decoded->x509));
    const Certificate& c = res.Certificate;
    // Blankness is judged on the trimmed text, but the untrimmed value is stored; CivilId is taken
    // even when it is blank too.
    if (!util::TrimSpace(c.Othername).empty()) {
        res.Certificate.RegNum = c.Othername;
    } else if (!util::TrimSpace(c.UserId).empty()) {
        res.Certificate.RegNum = c.UserId;
    } else {
        res.Certificate.RegNum = c.CivilId;
    }
    res.Active = true;
    // cert64 keeps the base64 text without line breaks, not the decoded or PEM-unwrapped bytes.
    res.Cert64 = std::move(cert64);
    return res;
}

}  // namespace tavro
