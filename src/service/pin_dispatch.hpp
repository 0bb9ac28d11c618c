#pragma once
// The PIN change and unblock that the desktop's PIN window asks for (PkService::runPinAction).

#include <string_view>

#include "model/records.hpp"
#include "pin/pin_rules.hpp"

namespace tavro {

// Fills req, which must be empty, as the driver's PIN change (action 0, or any action but 1) or
// unblock (action 1) request for the device: Type, Slot and Name from the device, NewPin, and
// the secret in PukCode for an unblock, else in Pin. Nothing else is set. Built in place so that
// the caller's one record is the only copy of the secrets to wipe.
void buildPinRequest(const Device& device, pin::pinAction action, std::string_view secret,
                     std::string_view newPin, SignatureRequest& req);

}  // namespace tavro
