// Any bytes as a record's certificate: the sections are built, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cert/details.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavro::CertRes record;
    record.Cert64 = tavro::util::Base64Encode(std::span<const std::uint8_t>(data, size));
    record.Certificate.NotValidAfter =
        size > 0 ? static_cast<std::uint64_t>(data[0]) << (size % 64) : 0;
    record.Certificate.NotValidBefore = size;
    (void)tavro::cert::certSections(record,
                                    std::chrono::sys_seconds{std::chrono::seconds{1'700'000'000}});
    // The raw bytes as the text itself (base64 with stray characters, PEM text).
    record.Cert64.assign(reinterpret_cast<const char*>(data), size);
    (void)tavro::cert::certSections(record, std::chrono::sys_seconds{});
    return 0;
}
