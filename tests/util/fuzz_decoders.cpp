// Feeds arbitrary text to every base64 reading, the PEM search and the AES decryption, and
// checks the relations that must hold between them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/aes.hpp"
#include "util/base64.hpp"
#include "util/pem.hpp"

using namespace tavro::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto strict = Base64DecodeStd(text);
    const auto prefix = Base64DecodeStdPrefix(text);
    if (strict && *strict != prefix) std::abort();
    if (strict) {
        // A text the strict decoder takes re-encodes to itself once line breaks are gone and the
        // leftover bits are cleared, so at least the decoded bytes must survive a round trip.
        const auto again = Base64DecodeStd(Base64Encode(*strict));
        if (!again || *again != *strict) std::abort();
    }
    const auto raw = Base64DecodeRawPrefix(text);
    if (raw.size() > text.size()) std::abort();
    const auto lenient = Base64DecodeCipherText(text);
    if (lenient.size() > text.size()) std::abort();

    (void)FindPemBlock(std::span<const std::uint8_t>(data, size));

    // The first line is the signature text, the rest the cipher text.
    const std::size_t nl = text.find('\n');
    const std::string_view sig = nl == std::string_view::npos ? text : text.substr(0, nl);
    const std::string_view cipher =
        nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto plain = AesDecrypt(cipher, sig);
    if (plain && plain->find('\0') != std::string::npos) std::abort();
    if (const auto enc = AesEncrypt(std::span<const std::uint8_t>(data, size), sig)) {
        const auto back = AesDecrypt(*enc, sig);
        const std::string_view upToZero = text.substr(0, text.find('\0'));
        if (!back || *back != upToZero) std::abort();
    }
    return 0;
}
