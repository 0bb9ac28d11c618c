/*
 * Specialises the codec's Record trait for each model record with a name and a tuple of field
 * descriptors. Each descriptor pairs a JSON key with a member pointer, some with kOmitEmpty, and
 * the tuple fixes key order. Codec<Result> handles the envelope's variant result by dispatching to
 * the codec of the alternative it holds. Response and ResponseGeneric share the code, message and
 * result keys, and result goes through Codec<Result>.
 */
#pragma once
// JSON of the model's records: their field lists (keys, order, omit rules) and the envelope's
// result. The codec itself is in model/json_codec.hpp.

#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "model/json_codec.hpp"
#include "model/records.hpp"
#include "model/response.hpp"

namespace tavro::json {

template <>
struct Record<SignatureRequest> {
    using T = SignatureRequest;
    static constexpr std::string_view name = "SignatureRequest";
    // The keys mix snake_case and camelCase ("puk_code", "new_pin", "withCert") as written.
    // Renaming one changes the wire form that senders must use.
    static constexpr auto fields =
        std::tuple{field("app", &T::App),          field("token", &T::Token),
                   field("type", &T::Type),        field("step", &T::Step),
                   field("data", &T::Data),        field("pin", &T::Pin),
                   field("puk_code", &T::PukCode), field("new_pin", &T::NewPin),
                   field("index", &T::Index),      field("slot", &T::Slot),
                   field("name", &T::Name),        field("withCert", &T::WithCert)};
};

template <>
struct Record<SlotInfo> {
    static constexpr std::string_view name = "SlotInfo";
    // Two keys only, both always present since neither carries kOmitEmpty.
    static constexpr auto fields =
        std::tuple{field("slot", &SlotInfo::Slot), field("name", &SlotInfo::Name)};
};

template <>
struct Record<Device> {
    static constexpr std::string_view name = "Device";
    // The first two descriptors name Device as field's template argument instead of deducing it
    // from the member pointer. That differs from deduction only if Slot and Name are declared in a
    // class Device derives from.
    static constexpr auto fields =
        std::tuple{field<Device>("slot", &Device::Slot), field<Device>("name", &Device::Name),
                   field("type", &Device::Type), field("type_name", &Device::TypeName)};
};

template <>
struct Record<CardInfo> {
    using T = CardInfo;
    static constexpr std::string_view name = "CardInfo";
    // Keys are camelCase here, unlike the snake_case of Certificate, and none is omitted when
    // empty.
    static constexpr auto fields =
        std::tuple{field("name", &T::Name),
                   field("state", &T::State),
                   field("vendorName", &T::VendorName),
                   field("systemName", &T::SystemName),
                   field("cardAtr", &T::CardAtr),
                   field("cardWindowsMiniDriver", &T::CardWindowsMiniDriver),
                   field("serialNumber", &T::SerialNumber)};
};

template <>
struct Record<Certificate> {
    using T = Certificate;
    static constexpr std::string_view name = "Certificate";
    // Every key except the two validity dates carries kOmitEmpty, so empty descriptive fields
    // disappear while not_valid_after and not_valid_before are always written.
    static constexpr auto fields =
        std::tuple{field("serial_number", &T::SerialNumber, kOmitEmpty),
                   field("type", &T::Type, kOmitEmpty),
                   field("description", &T::Description, kOmitEmpty),
                   field("civil_id", &T::CivilId, kOmitEmpty),
                   field("cert_email", &T::CertEmail, kOmitEmpty),
                   field("surname", &T::Surname, kOmitEmpty),
                   field("givenname", &T::Givenname, kOmitEmpty),
                   field("state", &T::State, kOmitEmpty),
                   field("country", &T::Country, kOmitEmpty),
                   field("common_name", &T::CommonName, kOmitEmpty),
                   field("email", &T::Email, kOmitEmpty),
                   field("locality", &T::Locality, kOmitEmpty),
                   field("title", &T::Title, kOmitEmpty),
                   field("organization_name", &T::OrganizationName, kOmitEmpty),
                   field("othername", &T::Othername, kOmitEmpty),
                   field("reg_num", &T::RegNum, kOmitEmpty),
                   field("user_id", &T::UserId, kOmitEmpty),
                   field("phone_no", &T::PhoneNo, kOmitEmpty),
                   field("postal_code", &T::PostalCode, kOmitEmpty),
                   field("gender", &T::Gender, kOmitEmpty),
                   field("not_valid_after", &T::NotValidAfter),
                   field("not_valid_before", &T::NotValidBefore)};
};

template <>
struct Record<CertRes> {
    using T = CertRes;
    static constexpr std::string_view name = "CertRes";
    // Only subject may be omitted. Every other key, including an empty cert64 or certificate, is
    // always written.
    static constexpr auto fields = std::tuple{field("type", &T::Type),
                                              field("slot", &T::Slot),
                                              field("index", &T::Index),
                                              field("name", &T::Name),
                                              field("serial", &T::Serial),
                                              field("expireDate", &T::ExpireDate),
                                              field("subject", &T::Subject, kOmitEmpty),
                                              field("certificate", &T::Certificate),
                                              field("active", &T::Active),
                                              field("cert64", &T::Cert64)};
};

template <>
struct Record<SignRes> {
    static constexpr std::string_view name = "SignRes";
    // Both keys are always present; an empty value is still written under its key.
    static constexpr auto fields =
        std::tuple{field("signature", &SignRes::Signature), field("cert", &SignRes::Cert)};
};

template <>
struct Record<EncDecRes> {
    static constexpr std::string_view name = "EncDecRes";
    // Same shape as SignRes but with data in place of signature, again with no omitted keys.
    static constexpr auto fields =
        std::tuple{field("data", &EncDecRes::Data), field("cert", &EncDecRes::Cert)};
};

// The envelope's result: what it holds, or null.
template <>
struct Codec<Result> {
    static void Encode(Writer& w, const Result& v) {
        // std::visit picks the held alternative. monostate writes null, and every other
        // alternative needs its own Codec or Record specialisation or this fails to compile.
        std::visit(
            [&w](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                if constexpr (std::is_same_v<A, std::monostate>) {
                    w.Null();
                } else {
                    Codec<A>::Encode(w, alt);
                }
            },
            v);
    }
    // The type name reported for this value in place of a concrete record's name.
    static std::string TypeName() { return "interface {}"; }
};

template <>
struct Record<Response> {
    static constexpr std::string_view name = "Response";
    // The result key is always written, as null when the envelope holds monostate.
    static constexpr auto fields =
        std::tuple{field("code", &Response::Code), field("message", &Response::Message),
                   field("result", &Response::Result)};
};

template <>
struct Record<ResponseGeneric> {
    static constexpr std::string_view name = "ResponseGeneric";
    // The same three keys in the same order as Response.
    static constexpr auto fields = std::tuple{field("code", &ResponseGeneric::Code),
                                              field("message", &ResponseGeneric::Message),
                                              field("result", &ResponseGeneric::Result)};
};

}  // namespace tavro::json
