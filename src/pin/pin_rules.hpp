#pragma once
// What the desktop checks before it asks a driver to change or unblock a PIN, and the texts it
// derives from a token's PIN state. Pure functions: no state, no lock.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "model/records.hpp"
#include "model/status.hpp"

namespace tavro::pin {

// What the PIN window does. The numbers name the device list's buttons ("<key>#pin<n>").
enum pinAction : int {
    PinActionChange = 0,   // change the user PIN with the current PIN
    PinActionUnblock = 1,  // unblock it with the PUK and set a new one
};

// Title of the window that performs the action: "PIN түгжээ тайлах" to unblock, else "PIN солих".
std::string title(pinAction action);

// Length limits of one device, in bytes. A maximum of 0 means no upper bound.
struct pinLimits {
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::int64_t pukMin = 0;
    std::int64_t pukMax = 0;

    // The line shown under the new-PIN field; a maximum of 64 or more is left out of it (it is
    // still enforced).
    std::string hint() const;

    bool operator==(const pinLimits&) const = default;
};

// ID card: 4..8, PUK 8..12. Token: at least 4 (more when the token asks for more), the token's
// maximum when it is not below the minimum, PUK at least 8.
pinLimits limitsFor(const Device& device);

// Nothing when the inputs pass, else the message to show. `current` is the current PIN for a
// change and the PUK for an unblock. The first failing rule gives the message: characters,
// current PIN / PUK length, new PIN minimum, new PIN maximum, repetition, new equal to current
// (change only).
std::expected<void, std::string> validatePinInput(pinAction action, std::string_view current,
                                                  std::string_view newPin, std::string_view repeat,
                                                  const pinLimits& limits);

// The warning of the unblock window for the token's PUK state.
std::string pukWarning(const PinState& state);

// The PIN-state line of a device in the device list; CertStatusNone means no line.
struct PinStatusLine {
    std::string text;
    certStatus severity = CertStatusNone;

    bool operator==(const PinStatusLine&) const = default;
};
PinStatusLine pinStatus(const PinState& state);

// Every byte lies from 0x21 to 0x7E (no space, no control byte, no part of a multi-byte
// character). The empty text passes.
bool printableASCII(std::string_view text);

}  // namespace tavro::pin
