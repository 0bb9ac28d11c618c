// Request decoding and envelope encoding on arbitrary bytes: no crash, no exception, and what
// decodes encodes back to text that decodes to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/json.hpp"
#include "model/response.hpp"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto req = json::Decode<SignatureRequest>(text);
    json::Decode<SignatureRequest>(text, json::DecodeOptions{.first_value_only = true});

    const std::string message = req ? req->Name + req->Pin : req.error();
    const std::string bytes = ReturnRes(ResErr(message));
    Check(!bytes.empty() && bytes.front() == '{');

    if (req) {
        auto encoded = json::Encode(*req);
        Check(encoded.has_value());
        auto again = json::Decode<SignatureRequest>(*encoded);
        Check(again.has_value());
        // Decoded strings are valid UTF-8, so they survive encoding unchanged.
        Check(again->App == req->App && again->Token == req->Token && again->Data == req->Data &&
              again->Pin == req->Pin && again->PukCode == req->PukCode &&
              again->NewPin == req->NewPin && again->Name == req->Name);
        Check(again->Type == req->Type && again->Step == req->Step && again->Slot == req->Slot &&
              again->Index == req->Index && again->WithCert == req->WithCert);
        Check(json::Encode(*again) == encoded);
        again->ClearSensitiveData();
        req->ClearSensitiveData();
        Check(req->Pin.empty() && req->PukCode.empty() && req->NewPin.empty());
    }
    return 0;
}
