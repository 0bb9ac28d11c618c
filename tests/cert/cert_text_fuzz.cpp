// Any bytes as a certificate: the texts are computed or empty, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cert/cert_text.hpp"
#include "cert/subject.hpp"
#include "cert/x509.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> der(data, size);
    (void)tavro::cert::certificateText(der);
    (void)tavro::cert::serialText(der);
    (void)tavro::cert::validToText(der);
    (void)tavro::cert::subjectAltNameText(der);
    // The same bytes read as an extension value on their own.
    (void)tavro::cert::subjectAltNameXml(der);
    if (auto cert = tavro::cert::decodeDer(der)) {
        (void)tavro::cert::GetDNFromCert(X509_get_subject_name(cert->x509.get()));
        (void)tavro::cert::notAfterSeconds(*cert->x509);
    }
    return 0;
}
