/*
 * Builds the two messages the agent writes on the server link and wipes a received request's
 * secrets. registrationMessage puts the device and customer in both the envelope and its
 * RegisterInfo; signReply copies the request's identifiers back and turns the sign result into a
 * code and a text.
 */
#include "service/register_messages.hpp"

#include "util/secret.hpp"

namespace tavro {

void SocketMessageWrite::ClearSensitiveData() noexcept {
    util::WipeString(ApiKey);
    util::WipeString(ApiSecret);
}

SocketMessage registrationMessage(const CertRes& cert, std::string_view deviceID,
                                  std::int64_t customerID) {
    SocketMessage msg;
    msg.DeviceID = std::string(deviceID);
    msg.CustomerID = customerID;
    msg.Type = kSocketRegister;
    msg.Code = 200;
    msg.Message = "success";
    RegisterInfo info;
    info.DeviceID = std::string(deviceID);
    info.CustomerID = customerID;
    info.SerialID = cert.Serial;
    info.IsActive = cert.Active;
    msg.RegisterResult = std::move(info);
    return msg;
}

SocketMessage signReply(const SocketMessageWrite& request,
                        const std::expected<SignRes, ErrorCode>& result) {
    SocketMessage msg;
    msg.MessageID = request.MessageID;
    msg.DeviceID = request.DeviceID;
    msg.Type = request.Type;
    if (result) {
        msg.Code = 200;
        msg.Message = "success";
        msg.SignResult = SignResult{result->Signature, result->Cert};
    } else {
        // A failed sign carries the ErrorCode's own code and text; SignResult stays empty, so its
        // key is left out of the encoded reply.
        msg.Code = result.error().Code();
        msg.Message = result.error().Error();
    }
    return msg;
}

}  // namespace tavro
