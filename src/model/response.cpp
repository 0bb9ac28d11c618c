/*
 * Builds reply envelopes: successes carry 200 and "success", errors take their code and text from
 * an ErrorCode, and ResErr logs its text and always uses 500. ReturnRes encodes an envelope to
 * JSON without throwing.
 */
#include "model/response.hpp"

#include <exception>
#include <utility>

#include "log/log.hpp"
#include "model/json.hpp"

namespace tavro {

Response ResSuccess(Result result) {
    return Response{200, "success", std::move(result)};
}

ResponseGeneric ResSuccessG(SlotList list) {
    return ResponseGeneric{200, "success", std::move(list)};
}

Response ResFromErr(const ErrorCode& err) {
    return Response{err.Code(), err.Error(), {}};
}

ResponseGeneric ResFromErrG(const ErrorCode& err) {
    return ResponseGeneric{err.Code(), err.Error(), std::nullopt};
}

Response ResErr(std::string_view error_text) {
    log::Error("res error", {log::Field{"error", error_text}});
    return Response{500, std::string(error_text), {}};
}

Response ResErr(const ErrorCode& err) {
    return ResErr(err.Error());
}

std::string ReturnRes(const Response& res) {
    try {
        auto encoded = json::Encode(res);
        if (encoded) return std::move(*encoded);
    } catch (const std::exception&) {
        // fall through to the fixed reply
    }
    // Copying the fallback may still throw on allocation; then an empty reply is returned, so
    // nothing escapes ReturnRes.
    try {
        return std::string(kReturnResFallback);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace tavro
