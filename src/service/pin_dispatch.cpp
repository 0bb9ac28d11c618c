/*
 * Carries out a PIN change or unblock for one device from the PIN window: buildPinRequest fills a
 * driver request, runPinAction wipes it on exit, and the device's type picks the ID card driver or
 * a USB driver.
 */
#include "service/pin_dispatch.hpp"

#include "service/pk_service.hpp"
#include "util/secret.hpp"

namespace tavro {

void buildPinRequest(const Device& device, pin::pinAction action, std::string_view secret,
                     std::string_view newPin, SignatureRequest& req) {
    req.Type = device.Type;
    req.Slot = device.Slot;
    req.Name = device.Name;
    req.NewPin.assign(newPin);
    if (action == pin::PinActionUnblock) {
        req.PukCode.assign(secret);
    } else {
        req.Pin.assign(secret);
    }
}

std::expected<void, std::string> PkService::runPinAction(const Device& device,
                                                         pin::pinAction action,
                                                         std::string_view secret,
                                                         std::string_view newPin) {
    SignatureRequest req;
    util::ScopedWipe wipe(req);  // PIN, new PIN and PUK, however the scope is left
    buildPinRequest(device, action, secret, newPin, req);

    const bool unblock = action == pin::PinActionUnblock;
    Response res;
    if (device.Type == kTypeIdCard) {
        res = unblock ? sCard.ResetPin(req) : sCard.ChangePin(req);
    } else {
        // USB types that getUSBService does not list go to tridium.
        USBService& svc = getUSBService(device.Type);
        res = unblock ? svc.ResetPin(req) : svc.ChangePin(req);
    }
    // Only Code 200 counts as success; otherwise the driver's Message becomes the error text.
    if (res.Code == 200) return {};
    return std::unexpected(std::move(res.Message));
}

}  // namespace tavro
