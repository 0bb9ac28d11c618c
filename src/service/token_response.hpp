#pragma once
// The reply of an account endpoint to the caller-token check.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "model/json_codec.hpp"

namespace tavro {

struct TokenResponse {
    std::int64_t Code = 0;  // 200 accepts the caller
    std::string Message;
};

}  // namespace tavro

template <>
struct tavro::json::Record<tavro::TokenResponse> {
    static constexpr std::string_view name = "TokenResponse";
    static constexpr auto fields = std::tuple{json::field("code", &TokenResponse::Code),
                                              json::field("message", &TokenResponse::Message)};
};
