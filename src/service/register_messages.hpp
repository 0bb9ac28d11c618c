#pragma once
// Messages of the server link: what the signing server sends (SocketMessageWrite) and what the
// agent writes (SocketMessage: a certificate registration or the reply to a sign request). One
// JSON object per WebSocket text message; the agent's messages end in a line feed
// (net::WsConn::WriteJSON). Keys are written in the order of the field lists below.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "model/errors.hpp"
#include "model/json_codec.hpp"
#include "model/records.hpp"

namespace tavro {

// Kind of a server-link message.
using SocketMessageType = std::uint64_t;

inline constexpr SocketMessageType kSocketRegister = 1;  // certificate registration
inline constexpr SocketMessageType kSocketSign = 2;      // sign request and its reply

// The zero time as an RFC 3339 text: what every registration carries as `updatedAt`.
inline constexpr std::string_view kZeroTimeRFC3339 = "0001-01-01T00:00:00Z";

// The data part of a sign request; its key stands at the top level of the message.
struct SocketSignReq {
    std::string Data;  // base64, as the drivers take it
};

// A message from the signing server. Only type 2 is acted on.
struct SocketMessageWrite : SocketSignReq {
    std::string MessageID;
    std::string DeviceID;
    SocketMessageType Type = 0;
    std::string SerialID;
    std::string ApiKey;
    std::string ApiSecret;  // carried along; takes no part in any check

    // Wipes the access key and secret in place and empties them.
    void ClearSensitiveData() noexcept;
};

// The signature of a served sign request.
struct SignResult {
    std::string Signature;  // base64
    std::string Cert;       // the signer's certificate, as the driver returns it
};

// One registered certificate.
struct RegisterInfo {
    std::string DeviceID;
    std::int64_t CustomerID = 0;
    std::string SessionID;  // always empty
    std::string SerialID;   // as the device gave it (not lower-cased)
    bool IsActive = false;  // whether the last registration pass found it
    std::string UpdatedAt{kZeroTimeRFC3339};
};

// A message from the agent.
struct SocketMessage {
    std::string MessageID;
    std::string DeviceID;
    std::int64_t CustomerID = 0;
    SocketMessageType Type = 0;
    std::int64_t Code = 0;
    std::string Message;
    std::optional<::tavro::SignResult> SignResult;  // left out when absent
    std::optional<RegisterInfo> RegisterResult;     // left out when absent
};

// The registration of one cached certificate: type 1, code 200, "success", an empty messageId.
SocketMessage registrationMessage(const CertRes& cert, std::string_view deviceID,
                                  std::int64_t customerID);

// The reply to a sign request: the request's messageId, deviceId (as received) and type,
// customerId 0; on success code 200, "success" and the signature; on failure the error's code
// and text and no signature.
SocketMessage signReply(const SocketMessageWrite& request,
                        const std::expected<SignRes, ErrorCode>& result);

}  // namespace tavro

namespace tavro::json {

template <>
struct Record<SocketMessageWrite> {
    using T = SocketMessageWrite;
    static constexpr std::string_view name = "SocketMessageWrite";
    static constexpr auto fields = std::tuple{field("messageId", &T::MessageID),
                                              field("deviceId", &T::DeviceID),
                                              field("type", &T::Type),
                                              field("serialId", &T::SerialID),
                                              field("apiKey", &T::ApiKey),
                                              field("apiSecret", &T::ApiSecret),
                                              field<T>("data", &SocketSignReq::Data)};
};

template <>
struct Record<SignResult> {
    static constexpr std::string_view name = "SignResult";
    static constexpr auto fields =
        std::tuple{field("signature", &SignResult::Signature), field("cert", &SignResult::Cert)};
};

template <>
struct Record<RegisterInfo> {
    using T = RegisterInfo;
    static constexpr std::string_view name = "RegisterInfo";
    static constexpr auto fields =
        std::tuple{field("deviceId", &T::DeviceID),   field("customerId", &T::CustomerID),
                   field("sessionId", &T::SessionID), field("serialId", &T::SerialID),
                   field("isActive", &T::IsActive),   field("updatedAt", &T::UpdatedAt)};
};

template <>
struct Record<SocketMessage> {
    using T = SocketMessage;
    static constexpr std::string_view name = "SocketMessage";
    static constexpr auto fields =
        std::tuple{field("messageId", &T::MessageID),
                   field("deviceId", &T::DeviceID),
                   field("customerId", &T::CustomerID),
                   field("type", &T::Type),
                   field("code", &T::Code),
                   field("message", &T::Message),
                   field("signResult", &T::SignResult, kOmitEmpty),
                   field("registerResult", &T::RegisterResult, kOmitEmpty)};
};

}  // namespace tavro::json
