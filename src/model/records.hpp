#pragma once
// Request and result records shared by the drivers, the service and the windows. Fields keep the
// wire order; their JSON keys and omit rules live in model/json.hpp.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// Device type of a request, a device and a certificate record.
using RequestType = std::uint64_t;

inline constexpr RequestType kTypeAll = 10;  // every connected device (requests only)
inline constexpr RequestType kTypeIdCard = 289;
inline constexpr RequestType kTypeTridium = 562;
inline constexpr RequestType kTypeMonpass = 818;
inline constexpr RequestType kTypeNewcompass = 1074;
inline constexpr RequestType kTypeETpkcs11 = 1330;
inline constexpr RequestType kTypeEpass3003auto = 1586;

// Operation of a request.
using Step = std::uint64_t;

inline constexpr Step kStepList = 0;
inline constexpr Step kStepCerts = 1;
inline constexpr Step kStepSign = 2;
inline constexpr Step kStepChangePin = 3;
inline constexpr Step kStepResetPin = 4;
inline constexpr Step kStepEncrypt = 5;
inline constexpr Step kStepDecrypt = 6;

// Display name of a device type.
using RequestTypeName = std::string;

// Display name of a type: empty for 10 and for types outside the table.
RequestTypeName requestTypeName(RequestType type);

// Name of a token type inside error texts: "Тодорхойгүй" for types outside the table.
std::string getDeviceTypeName(RequestType type);

// One local API request.
struct SignatureRequest {
    std::string App;
    std::string Token;
    RequestType Type = 0;
    ::tavro::Step Step = 0;
    std::string Data;
    std::string Pin;
    std::string PukCode;
    std::string NewPin;
    std::int64_t Index = 0;
    std::int64_t Slot = 0;
    std::string Name;
    bool WithCert = false;

    // Zeroes Pin, NewPin and PukCode in place (in this order) and empties them.
    void ClearSensitiveData();
};

// PIN state of a token, from its PKCS#11 flags.
struct PinState {
    bool UserLocked = false;
    bool UserFinalTry = false;
    bool UserCountLow = false;
    bool UserToBeChanged = false;
    bool SOLocked = false;
    bool SOFinalTry = false;
    bool SOCountLow = false;
    std::int64_t MinLen = 0;
    std::int64_t MaxLen = 0;
};

// A token slot. Serial and Pin never go on the wire.
struct SlotInfo {
    std::int64_t Slot = 0;
    std::string Name;
    std::string Serial;
    PinState Pin;
};

// Subject attributes and validity of a certificate. Text fields are left out of the JSON when
// empty; the two numbers are seconds since 1970-01-01 00:00 UTC and always written.
struct Certificate {
    std::string SerialNumber;
    std::string Type;
    std::string Description;
    std::string CivilId;
    std::string CertEmail;
    std::string Surname;
    std::string Givenname;
    std::string State;
    std::string Country;
    std::string CommonName;
    std::string Email;
    std::string Locality;
    std::string Title;
    std::string OrganizationName;
    std::string Othername;
    std::string RegNum;
    std::string UserId;
    std::string PhoneNo;
    std::string PostalCode;
    std::string Gender;
    std::uint64_t NotValidAfter = 0;
    std::uint64_t NotValidBefore = 0;

    // Sets the text field whose JSON key is `key` (exact, e.g. "common_name"). False, and nothing
    // changed, for a key that names no text field.
    bool SetByKey(std::string_view key, std::string value);
    // The text field of a JSON key, or null.
    std::string* FieldByKey(std::string_view key);
    const std::string* FieldByKey(std::string_view key) const;
};

// A certificate found on a device. Shared read-only between caches, devices and windows.
struct CertRes {
    RequestType Type = 0;
    std::int64_t Slot = 0;
    std::int64_t Index = 0;
    std::string Name;
    std::string Serial;
    std::string ExpireDate;
    std::string Subject;  // left out of the JSON when empty
    ::tavro::Certificate Certificate;
    bool Active = false;
    std::string Cert64;
};

// A connected device of the device list. The embedded slot's `slot` and `name` are written at the
// device's own level; Serial, Pin and Certs stay off the wire.
struct Device : SlotInfo {
    RequestType Type = 0;
    RequestTypeName TypeName;
    std::vector<std::shared_ptr<const CertRes>> Certs;

    // "type:serial" when the serial is known, else "type:slot:name".
    std::string Key() const;
};

// A card reader with its state.
struct CardInfo {
    std::string Name;
    std::string State;
    std::string VendorName;
    std::string SystemName;
    std::string CardAtr;
    std::string CardWindowsMiniDriver;
    std::string SerialNumber;
};

struct SignRes {
    std::string Signature;
    std::string Cert;
};

struct EncDecRes {
    std::string Data;
    std::string Cert;
};

}  // namespace tavro
