/*
 * Checks PIN change and unblock input against per-device length limits, and turns a token's PIN
 * state into titles, hints, warnings and status lines. limitsFor derives the limits that
 * validatePinInput and pinLimits::hint then read. pukWarning and pinStatus read only PinState
 * flags, and each takes the first flag that holds, in a fixed order.
 */
#include "pin/pin_rules.hpp"

namespace tavro::pin {
namespace {

std::string num(std::int64_t v) {
    return std::to_string(v);
}

// The lengths below compare byte counts with limits that may be negative in theory (they come
// from the token); compare as signed numbers.
std::int64_t len(std::string_view s) {
    return static_cast<std::int64_t>(s.size());
}

}  // namespace

std::string title(pinAction action) {
    return action == PinActionUnblock ? "PIN түгжээ тайлах" : "PIN солих";
}

std::string pinLimits::hint() const {
    // With min 4 and max 8 the range form is shown. With min 6 and max 0, or min 6 and max 255,
    // only the minimum is shown.
    if (max <= 0 || max >= 64)
        return "Шинэ PIN: хамгийн багадаа " + num(min) + " тэмдэгт (латин үсэг, тоо)";
    return "Шинэ PIN: " + num(min) + "–" + num(max) + " тэмдэгт (латин үсэг, тоо)";
}

pinLimits limitsFor(const Device& device) {
    if (device.Type == kTypeIdCard) return {.min = 4, .max = 8, .pukMin = 8, .pukMax = 12};
    pinLimits l;
    // Tokens have a floor of 4: MinLen 6 gives 6, while MinLen 0 or 2 gives 4. A MaxLen below the
    // resulting minimum, for example 3 against 4, becomes 0, which means no upper bound. pukMax 0
    // leaves the PUK unbounded above.
    l.min = device.Pin.MinLen > 4 ? device.Pin.MinLen : 4;
    l.max = device.Pin.MaxLen >= l.min ? device.Pin.MaxLen : 0;
    l.pukMin = 8;
    l.pukMax = 0;
    return l;
}

std::expected<void, std::string> validatePinInput(pinAction action, std::string_view current,
                                                  std::string_view newPin, std::string_view repeat,
                                                  const pinLimits& limits) {
    const auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
    if (!printableASCII(current) || !printableASCII(newPin)) {
        return fail(
            "PIN, PUK-д зөвхөн латин үсэг, тоо, тэмдэгт ашиглана (кирилл, хоосон зай болохгүй)");
    }
    if (action == PinActionUnblock) {
        // For an unblock, current is the PUK. It fails when shorter than pukMin, and when longer
        // than pukMax only if pukMax is set. For example, a 13-byte PUK on an ID card fails with
        // the range message.
        if (len(current) < limits.pukMin || (limits.pukMax > 0 && len(current) > limits.pukMax)) {
            if (limits.pukMax > 0)
                return fail("PUK " + num(limits.pukMin) + "–" + num(limits.pukMax) +
                            " тэмдэгт байна");
            return fail("PUK хамгийн багадаа " + num(limits.pukMin) + " тэмдэгт байна");
        }
    } else if (len(current) < 4) {
        return fail("Одоогийн PIN хамгийн багадаа 4 тэмдэгт байна");
    }
    if (len(newPin) < limits.min)
        return fail("Шинэ PIN хамгийн багадаа " + num(limits.min) + " тэмдэгт байна");
    if (limits.max > 0 && len(newPin) > limits.max) {
        return fail("Шинэ PIN хамгийн ихдээ " + num(limits.max) + " тэмдэгт байна");
    }
    if (repeat != newPin) return fail("Шинэ PIN давтан оруулсантай таарахгүй байна");
    // Only a change compares the two. For an unblock, current is the PUK, which may equal the new
    // PIN.
    if (action == PinActionChange && newPin == current)
        return fail("Шинэ PIN одоогийнхоос өөр байх ёстой");
    return {};
}

std::string pukWarning(const PinState& state) {
    if (state.SOLocked)
        return "PUK түгжигдсэн тул тайлах боломжгүй. Токеныг олгогч байгууллагад хандана уу.";
    if (state.SOFinalTry) return "Анхаар: PUK-ийг дахин буруу оруулбал токен бүрмөсөн түгжигдэнэ!";
    if (state.SOCountLow)
        return "Анхаар: PUK-ийг өмнө нь буруу оруулсан байна. Сайн шалгаж оруулна уу.";
    return "PUK-ийг хэд хэдэн удаа буруу оруулбал токен бүрмөсөн түгжигдэнэ.";
}

PinStatusLine pinStatus(const PinState& state) {
    // Order decides the line. Both locked outranks PIN locked, which outranks final try, then low
    // count, then to-be-changed. Only the first flag that holds is shown.
    if (state.UserLocked && state.SOLocked) {
        return {"PIN болон PUK түгжигдсэн — токеныг олгогч байгууллагад хандана уу",
                CertStatusExpired};
    }
    if (state.UserLocked) return {"PIN түгжигдсэн — PUK-аар тайлна уу", CertStatusExpired};
    if (state.UserFinalTry)
        return {"Анхаар: PIN-ийг дахин буруу оруулбал түгжигдэнэ", CertStatusExpired};
    if (state.UserCountLow) return {"PIN-ийг буруу оруулсан оролдлого байна", CertStatusExpiring};
    if (state.UserToBeChanged) return {"Анхны PIN-ийг солих шаардлагатай", CertStatusExpiring};
    return {};
}

bool printableASCII(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b > 0x7E) return false;
    }
    return true;
}

}  // namespace tavro::pin
