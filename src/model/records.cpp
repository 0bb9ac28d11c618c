/*
 * Gives display names for device types, wipes the secret fields of a request, builds a device's
 * map key, and reaches Certificate text fields by JSON key. The key lookup has no table of its
 * own: it scans the codec's field list in json::Record<Certificate>, so SetByKey and both
 * FieldByKey overloads follow whatever keys the codec declares.
 */
#include "model/records.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <tuple>
#include <type_traits>

#include "model/json.hpp"

namespace tavro {

namespace {

// OPENSSL_cleanse zeroes the bytes in a way the compiler may not drop, then clear sets the size to
// zero; an empty string is left untouched.
void Wipe(std::string& s) {
    if (s.empty()) return;
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// The text member of Certificate behind a JSON key, taken from the one field list of the codec.
std::string Certificate::*TextMember(std::string_view key) {
    std::string Certificate::*found = nullptr;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                    if constexpr (std::is_same_v<M, std::string>) {
                        // Only string members are compared, so a key of a numeric field such as
                        // the validity times yields null; the null check keeps the first field
                        // when two share a key.
                        if (found == nullptr && f.key == key) found = f.member;
                    }
                }(),
                ...);
        },
        json::Record<Certificate>::fields);
    return found;
}

}  // namespace

RequestTypeName requestTypeName(RequestType type) {
    switch (type) {
        case kTypeIdCard:
            return "Иргэний үнэмлэх";
        case kTypeTridium:
            return "Тридум";
        case kTypeMonpass:
            return "МонПасс";
        case kTypeNewcompass:
            return "Нью компас Кэй [msign]";
        case kTypeETpkcs11:
            return "Safenet";
        case kTypeEpass3003auto:
            return "Нью компас Кэй 1 [msign]";
        default:
            return "";
    }
}

std::string getDeviceTypeName(RequestType type) {
    switch (type) {
        case kTypeTridium:
            return "Тридум";
        case kTypeMonpass:
            return "МонПасс";
        case kTypeNewcompass:
            return "Нью Компас";
        case kTypeETpkcs11:
            return "Safenet";
        case kTypeEpass3003auto:
            return "Нью Компас Кэй 1";
        default:
            return "Тодорхойгүй";
    }
}

void SignatureRequest::ClearSensitiveData() {
    Wipe(Pin);
    Wipe(NewPin);
    Wipe(PukCode);
}

std::string Device::Key() const {
    // Type 562 with Serial "A1" gives "562:A1"; with no serial, Slot 0 and Name "X" give
    // "562:0:X".
    if (!Serial.empty()) return fmt::format("{}:{}", Type, Serial);
    return fmt::format("{}:{}:{}", Type, Slot, Name);
}

bool Certificate::SetByKey(std::string_view key, std::string value) {
    std::string* target = FieldByKey(key);
    if (target == nullptr) return false;
    *target = std::move(value);
    return true;
}

std::string* Certificate::FieldByKey(std::string_view key) {
    const auto member = TextMember(key);
    return member == nullptr ? nullptr : &(this->*member);
}

const std::string* Certificate::FieldByKey(std::string_view key) const {
    const auto member = TextMember(key);
    return member == nullptr ? nullptr : &(this->*member);
}

}  // namespace tavro
