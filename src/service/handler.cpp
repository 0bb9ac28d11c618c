// The request dispatcher: decode, field rules, caller-token check, PIN lengths, then the driver.

#include <utility>

#include "log/log.hpp"
#include "model/json.hpp"
#include "net/url_parts.hpp"
#include "service/pk_service.hpp"
#include "util/secret.hpp"

namespace tavro {

namespace {

// A header value must not carry a line break or NUL: it would end the header line and let the
// caller's text add headers or requests of its own.
bool validHeaderValue(std::string_view v) {
    // The explicit length 3 keeps the NUL in the set; a string_view built from the literal alone
    // would stop at the NUL and check only CR and LF.
    return v.find_first_of(std::string_view("\r\n\0", 3)) == v.npos;
}

}  // namespace

// Decodes the JSON request, reports its type and step through decoded, and encodes whatever
// dispatch returns; an undecodable message gets the BadRequestJson reply without calling decoded
// or dispatch.
std::string PkService::Handler(std::string_view message, util::Cancellation cancel,
                               const std::function<void(RequestType, Step)>& decoded) {
    SignatureRequest req;
    // The secrets go on every way out, after the reply has been encoded (the reply is built
    // before the destructors of the locals run), also when a failure escapes.
    util::ScopedWipe wiper(req);
    if (auto parsed = json::DecodeInto(message, req); !parsed) {
        log::Debug("Failed to parse JSON request", {log::Field{"error", parsed.error()}});
        return ReturnRes(ResFromErr(BadRequestJson{}));
    }
    // decoded is optional and sees only requests that parsed.
    if (decoded) decoded(req.Type, req.Step);
    return ReturnRes(dispatch(req, cancel));
}

// Checks run in a fixed order and the first failure becomes the reply: field rules, then the
// caller's token against the remote service, then PIN lengths, and only then a driver or the
// device list.
Response PkService::dispatch(SignatureRequest& req, util::Cancellation& cancel) {
    // The validator's message is dropped; every rule failure gives the same BadRequestValid reply.
    if (!validator.Struct(req)) return ResFromErr(BadRequestValid{});

    TokenResponse token;
    // The token goes as a Bearer header in a GET to the URL chosen by req.App; a transport failure
    // returns its error before any token code is looked at.
    if (auto sent = SendRequest(getTokenValidationURL(req.App), std::nullopt, token,
                                "application/json", "GET", std::string_view(req.Token));
        !sent) {
        return ResErr(sent.error());
    }
    // Any code other than 200 in the decoded reply counts as an unauthorized caller.
    if (token.Code != 200) return ResFromErr(Unauthorized{});

    if (auto bad = validatePinLengths(req)) return ResFromErr(*bad);

    switch (req.Type) {
        case kTypeAll:
            // Returns the published list itself, shared with the poll's other readers; it is null
            // when there is no DeviceList or before its first update.
            return ResSuccess(DeviceList ? DeviceList->Devices() : SharedDevices{});
        case kTypeIdCard:
            return handleCitizenRequest(req, cancel.Token());
        case kTypeTridium:
        case kTypeMonpass:
        case kTypeNewcompass:
        case kTypeETpkcs11:
        case kTypeEpass3003auto:
            return handleUSBDeviceRequest(req, cancel.Token());
        default:
            return ResFromErr(InvalidType{});
    }
}

// Sends one HTTP request and returns the reply body or an error text; the body is capped at
// kAccountReplyLimit, and a larger one is refused rather than cut.
std::expected<std::string, std::string> PkService::roundTrip(
    const std::string& url, const std::optional<std::string>& body, std::string_view contentType,
    std::string_view method, std::optional<std::string_view> token) {
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = url;
    request.timeout = callerTokenTimeout_;
    request.max_body = kAccountReplyLimit;
    request.refuse_larger_body = true;
    if (body) request.body = *body;
    // Builds an error of the form GET "<url>": invalid header field value for "Authorization",
    // using the request's method and URL.
    const auto refuse = [&](std::string_view header) {
        return std::unexpected(std::string(method)
                                   .append(" \"")
                                   .append(url)
                                   .append("\": invalid header field value for \"")
                                   .append(header)
                                   .append("\""));
    };
    // Headers are checked before anything is sent, so a bad value never reaches the network.
    if (!validHeaderValue(contentType)) return refuse("Content-Type");
    request.headers.push_back({"Content-Type", std::string(contentType)});
    if (token) {
        if (!validHeaderValue(*token)) return refuse("Authorization");
        request.headers.push_back({"Authorization", std::string("Bearer ").append(*token)});
    }
    // transport_ replaces client.Do when set; either way only the error's message is kept.
    auto response = transport_ ? transport_(request) : client.Do(request);
    if (!response) return std::unexpected(std::move(response.error().message));
    return std::move(response->body);
}

// Any name other than the three listed, an empty App included, checks the token at zorbu2's
// /account.
std::string PkService::getTokenValidationURL(std::string_view app) const {
    if (app == "QUVO") return quvo + "/profile";
    if (app == "THIRD_EMP") return third + "/auth/employee";
    if (app == "THIRD_WIDGET") return third + "/auth/widget";
    return zorbu2 + "/account";
}

// Empty fields are not checked here, because Struct decides which are required; the first short
// one is reported. Example: Pin "123" gives InvalidPinLen even when PukCode is also short, while
// Pin "1234" with PukCode "12345678" passes.
std::optional<ErrorCode> PkService::validatePinLengths(const SignatureRequest& req) const {
    if (!req.Pin.empty() && req.Pin.size() < 4) return InvalidPinLen{};
    if (!req.NewPin.empty() && req.NewPin.size() < 4) return InvalidNewPinLen{};
    if (!req.PukCode.empty() && req.PukCode.size() < 8) return InvalidPukLen{};
    return std::nullopt;
}

// kTypeTridium and any type not listed map to tridium.
USBService& PkService::getUSBService(RequestType t) {
    switch (t) {
        case kTypeMonpass:
            return monpass;
        case kTypeNewcompass:
            return newcompass;
        case kTypeETpkcs11:
            return eTpkcs11;
        case kTypeEpass3003auto:
            return epass3003auto;
        default:
            return tridium;
    }
}

// Only an empty Pin triggers the prompt. A typed PIN is copied into req.Pin, which the owner of
// req wipes, and the local copy is wiped when the block ends. An empty answer, as when there is no
// desktop, gives InvalidPin without running op.
template <class Op>
Response PkService::withPin(SignatureRequest& req, const std::stop_token& cancel, Op op) {
    if (req.Pin.empty()) {
        std::string typed = promptForPin(req, cancel);
        util::ScopedWipe typedWipe(typed);
        if (typed.empty()) return ResFromErr(InvalidPin{});
        req.Pin = typed;
    }
    return op();
}

// ID cards have no encrypt or decrypt step, so those requests fall to InvalidStep; only signing
// may prompt for a PIN.
Response PkService::handleCitizenRequest(SignatureRequest& req, const std::stop_token& cancel) {
    switch (req.Step) {
        case kStepList:
            return sCard.GetList();
        case kStepCerts:
            return sCard.GetCert(req);
        case kStepSign:
            return withPin(req, cancel, [&] { return sCard.Sign(req); });
        case kStepChangePin:
            return sCard.ChangePin(req);
        case kStepResetPin:
            return sCard.ResetPin(req);
        default:
            return ResFromErr(InvalidStep{});
    }
}

// The driver is picked before the step is checked, so an unknown step still resolves a driver
// first.
Response PkService::handleUSBDeviceRequest(SignatureRequest& req, const std::stop_token& cancel) {
    USBService& svc = getUSBService(req.Type);
    switch (req.Step) {
        case kStepList:
            return svc.GetList();
        case kStepCerts:
            return svc.GetCert(req);
        case kStepSign:
            return executeUSBSignOperation(svc, req, cancel);
        case kStepChangePin:
            return svc.ChangePin(req);
        case kStepResetPin:
            return svc.ResetPin(req);
        case kStepEncrypt:
            return executeUSBEncryptOperation(svc, req, cancel);
        case kStepDecrypt:
            return executeUSBDecryptOperation(svc, req, cancel);
        default:
            return ResFromErr(InvalidStep{});
    }
}

namespace {
// Turns a driver result into a reply: its error code on failure, or success with the value.
template <class T>
Response fromResult(std::expected<T, ErrorCode> result) {
    if (!result) return ResFromErr(result.error());
    return ResSuccess(std::move(*result));
}
}  // namespace

Response PkService::executeUSBSignOperation(USBService& svc, SignatureRequest& req,
                                            const std::stop_token& cancel) {
    return withPin(req, cancel, [&] { return fromResult(svc.Sign(req)); });
}

Response PkService::executeUSBEncryptOperation(USBService& svc, SignatureRequest& req,
                                               const std::stop_token& cancel) {
    return withPin(req, cancel, [&] { return fromResult(svc.Encrypt(req)); });
}

Response PkService::executeUSBDecryptOperation(USBService& svc, SignatureRequest& req,
                                               const std::stop_token& cancel) {
    return withPin(req, cancel, [&] { return fromResult(svc.Decrypt(req)); });
}

std::string PkService::promptForPin(const SignatureRequest& req, const std::stop_token& cancel) {
    // The local copy keeps the desktop alive for the whole prompt even if App is replaced
    // meanwhile; a null App means no prompt and an empty PIN.
    const std::shared_ptr<Desktop> app = App;
    if (!app) return {};
    return app->PromptPin(pinContext(req), cancel);
}

PinContext PkService::pinContext(const SignatureRequest& req) const {
    PinContext ctx;
    // Encrypt and decrypt each get their own action label; every other step gets the signing
    // label.
    switch (req.Step) {
        case kStepEncrypt:
            ctx.Action = "Шифрлэх";
            break;
        case kStepDecrypt:
            ctx.Action = "Шифр тайлах";
            break;
        default:
            ctx.Action = "Гарын үсэг зурах";
            break;
    }
    // System shows the host of the caller's validation URL; when that URL does not parse, it keeps
    // PinContext's default.
    if (auto url = net::ParseUrl(getTokenValidationURL(req.App))) ctx.System = url->host_header;
    ctx.Device = requestTypeName(req.Type);
    return ctx;
}

}  // namespace tavro
