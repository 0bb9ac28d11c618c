// Any text in place of a token's certificate encoding: a record or a reason to skip, never a
// crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "token/cert_res.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto res = tavro::tokenCertRes(tavro::kTypeTridium, 0, 0, text);
    // A record's serial is the serial text of a decoded certificate, never empty.
    if (res && res->Serial.empty()) __builtin_trap();
    return 0;
}
