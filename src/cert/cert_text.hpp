#pragma once
// The four texts that the token driver hands to callers for a certificate: the certificate text,
// the serial text, the end-date text and the subject-alternative-name text. Each is computed from
// the DER certificate; input that is no certificate gives the empty text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavro::cert {

// Standard base64 of the DER in lines of 64 characters, each line (the last included) ending in
// CR LF. Empty input gives the empty text.
std::string certificateText(std::span<const std::uint8_t> der);

// The content octets of the serialNumber INTEGER as upper-case hexadecimal, exactly as encoded
// (a leading 00 is kept, a negative serial as its two's-complement octets); "00" when the
// INTEGER has no content octets.
std::string serialText(std::span<const std::uint8_t> der);

// notAfter in the form "Fri, 31 Dec 9999 23:59:59 GMT", from the digits as written.
std::string validToText(std::span<const std::uint8_t> der);

// The subject alternative name as an XML document with CR LF line ends; empty when the
// certificate has no such extension or its value is not valid DER.
std::string subjectAltNameText(std::span<const std::uint8_t> der);

// The subject-alternative-name document of an extension value (DER GeneralNames); empty when
// the value is not valid DER.
std::string subjectAltNameXml(std::span<const std::uint8_t> generalNames);

// Escapes element content: "&" (unless it begins a numeric character reference), "<" and ">".
std::string escapeXmlContent(std::string_view text);

}  // namespace tavro::cert
