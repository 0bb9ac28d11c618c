/*
 * Defines Code and Error for every error record. Records without fields get a fixed code and text
 * from the TAVRO_PLAIN_ERROR macro. Records carrying device data build their text with Message,
 * which appends labelled bracket parts to a base text. ErrorCode forwards both calls through
 * std::visit to whichever record it holds.
 */
#include "model/errors.hpp"

#include <fmt/format.h>

#include <string_view>

namespace tavro {

namespace {

// Appended parts, each only under its condition and in this order: device, slot, attempt,
// detail, reason.
struct Parts {
    std::string_view device{};
    // A pointer rather than a value, so records without a slot leave it null and Message skips
    // that part; a slot below zero is skipped as well.
    const std::int64_t* slot = nullptr;
    std::int64_t attempt = 0;
    std::string_view detail{};
    std::string_view reason{};
};

// Each part is appended only when set. Empty views, a null or negative slot and an attempt of zero
// or less add nothing. For example, device "X", slot 2 and attempt 0 give the base text, the
// device bracket with X, and " [slot: 2]".
std::string Message(std::string_view base, const Parts& p) {
    std::string text(base);
    if (!p.device.empty()) text += fmt::format(" [төхөөрөмж: {}]", p.device);
    if (p.slot != nullptr && *p.slot >= 0) text += fmt::format(" [slot: {}]", *p.slot);
    if (p.attempt > 0) text += fmt::format(" [оролдлого: {}]", p.attempt);
    if (!p.detail.empty()) text += fmt::format(" [дэлгэрэнгүй: {}]", p.detail);
    if (!p.reason.empty()) text += fmt::format(" [шалтгаан: {}]", p.reason);
    return text;
}

}  // namespace

// Expands to both member definitions of one field-less record, so its code and text are fixed per
// type.
#define TAVRO_PLAIN_ERROR(Record, code, text) \
    std::int64_t Record::Code() const {       \
        return code;                          \
    }                                         \
    std::string Record::Error() const {       \
        return text;                          \
    }

TAVRO_PLAIN_ERROR(ServerError, 500, "server error")
TAVRO_PLAIN_ERROR(BadRequest, 400, "bad request")
TAVRO_PLAIN_ERROR(BadRequestValid, 400, "bad request validation")
TAVRO_PLAIN_ERROR(BadRequestJson, 400, "bad request json")
TAVRO_PLAIN_ERROR(Unauthorized, 401, "Алдаатай токен")
TAVRO_PLAIN_ERROR(InvalidKeySecret, 1004, "invalid api key, secret")
TAVRO_PLAIN_ERROR(InvalidPinLen, 1009, "Пин код багадаа 4 тэмдэгт байна.")
TAVRO_PLAIN_ERROR(InvalidNewPinLen, 1010, "Шинэ пин код багадаа 4 тэмдэгт байна.")
TAVRO_PLAIN_ERROR(InvalidPukLen, 1011, "Пук код багадаа 8 тэмдэгт байна")
TAVRO_PLAIN_ERROR(InvalidPuk, 1012, "Пук код буруу байна")
TAVRO_PLAIN_ERROR(InvalidType, 1013, "Төрөл буруу байна")
TAVRO_PLAIN_ERROR(InvalidStep, 1014, "Алхам буруу байна")
TAVRO_PLAIN_ERROR(DataFormatError, 1015, "Өгөгдлийн формат зөрж байна")
TAVRO_PLAIN_ERROR(CertValidError, 1015, "Буруу сертификат байна")

#undef TAVRO_PLAIN_ERROR

std::int64_t CustomerError::Code() const {
    return code;
}
std::string CustomerError::Error() const {
    return err;
}

std::int64_t DeviceNotFound::Code() const {
    return 1001;
}
std::string DeviceNotFound::Error() const {
    // A slot of 0 is still printed, since only negative slots are left out. An empty DeviceType
    // drops the device part.
    return Message("Токен олдсонгүй", {.device = DeviceType, .slot = &Slot});
}

std::int64_t CertNotFound::Code() const {
    return 1002;
}
std::string CertNotFound::Error() const {
    return Message("Сертификат олдсонгүй", {.device = DeviceType, .slot = &Slot});
}

std::int64_t InvalidPin::Code() const {
    return 1003;
}
std::string InvalidPin::Error() const {
    // The attempt part appears only when Attempt is positive, so a default-built InvalidPin shows
    // none.
    return Message("Пин код буруу байна",
                   {.device = DeviceType, .slot = &Slot, .attempt = Attempt});
}

std::int64_t InitError::Code() const {
    return 1005;
}
std::string InitError::Error() const {
    // No slot is passed, so the slot part never appears for InitError, whatever its fields.
    return Message("Токен уншихад алдаа гарлаа", {.device = DeviceType, .detail = Detail});
}

std::int64_t OpenSessionError::Code() const {
    return 1006;
}
std::string OpenSessionError::Error() const {
    return Message("Токен нээхэд алдаа гарлаа", {.device = DeviceType, .slot = &Slot});
}

std::int64_t FindAllCertError::Code() const {
    return 1007;
}
std::string FindAllCertError::Error() const {
    return Message("Сертификат хайхад алдаа гарлаа", {.device = DeviceType, .slot = &Slot});
}

std::int64_t InvalidChangePin::Code() const {
    return 1008;
}
std::string InvalidChangePin::Error() const {
    // Only the device and reason parts can appear here; an empty Reason leaves just the base text
    // and the device.
    return Message("Пин код солиход алдаа гарлаа", {.device = DeviceType, .reason = Reason});
}

std::int64_t ErrorCode::Code() const {
    // std::visit calls Code on the held alternative. Every type in Variant must declare Code and
    // Error for these two visits to compile.
    return std::visit([](const auto& e) { return e.Code(); }, v_);
}

std::string ErrorCode::Error() const {
    return std::visit([](const auto& e) { return e.Error(); }, v_);
}

}  // namespace tavro
