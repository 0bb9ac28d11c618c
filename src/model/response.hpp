#pragma once
// Reply envelopes, the helpers that build them, and ReturnRes, which turns one into the bytes sent
// to the client.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/errors.hpp"
#include "model/records.hpp"

namespace tavro {

using SlotList = std::vector<SlotInfo>;
using CardList = std::vector<CardInfo>;
using CertList = std::vector<std::shared_ptr<const CertRes>>;
// The device list as the poll publishes it; null until the first poll stored one.
using SharedDevices = std::shared_ptr<const std::vector<std::shared_ptr<const Device>>>;

// What an envelope carries. monostate is "no result" (JSON null); a plain text is a success text
// such as the PIN change message. A SharedDevices that is null is a list never made (null), an
// empty vector is [] — likewise every vector alternative is a made list ([] when empty).
using Result = std::variant<std::monostate, std::string, SignRes, EncDecRes, SlotList, CardList,
                            CertList, SharedDevices>;

struct Response {
    std::int64_t Code = 0;
    std::string Message;
    ::tavro::Result Result;
};

// The envelope of the token driver's slot listing for the device poll; never sent to a client.
struct ResponseGeneric {
    std::int64_t Code = 0;
    std::string Message;
    std::optional<SlotList> Result;  // nullopt: no list
};

// {200, "success", result}.
Response ResSuccess(Result result);
// {200, "success", list}.
ResponseGeneric ResSuccessG(SlotList list);
// {Code(), Error(), no result}.
Response ResFromErr(const ErrorCode& err);
ResponseGeneric ResFromErrG(const ErrorCode& err);
// {500, text, no result}; logs "res error" at error level with the field `error` first.
Response ResErr(std::string_view error_text);
Response ResErr(const ErrorCode& err);  // the record's Error() as the text

// Written when an envelope cannot be encoded (54 bytes).
inline constexpr std::string_view kReturnResFallback =
    R"({"code": 500, "message": "server error", "result": {}})";

// The envelope as compact JSON; kReturnResFallback when it cannot be encoded.
std::string ReturnRes(const Response& res);

}  // namespace tavro
