/*
 * Declares the error records, each a struct with a Code and an Error method, and ErrorCode, a
 * wrapper around one std::variant of all of them. ErrorCode converts implicitly from any type that
 * detail::OneOf finds among the variant's alternatives. It forwards Code and Error to the held
 * record, and Is, As and variant give typed access to it.
 */
#pragma once
// Numbered error records and ErrorCode, the value that carries any one of them. Receivers match
// a record by its kind (Is/As), never by its text: several builders leave fields empty, so texts
// of one kind vary.

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace tavro {

// Code and text given by the one who built it.
struct CustomerError {
    // Returned unchanged by Error; code is 0 unless the builder sets it.
    std::string err;
    std::int64_t code = 0;
    std::int64_t Code() const;
    std::string Error() const;
};

struct ServerError {
    std::int64_t Code() const;
    std::string Error() const;
};
struct BadRequest {
    std::int64_t Code() const;
    std::string Error() const;
};
struct BadRequestValid {
    std::int64_t Code() const;
    std::string Error() const;
};
struct BadRequestJson {
    std::int64_t Code() const;
    std::string Error() const;
};
struct Unauthorized {
    std::int64_t Code() const;
    std::string Error() const;
};

struct DeviceNotFound {
    std::string DeviceType;
    // Defaults to 0, which Error prints, because only negative slots are left out of the text.
    std::int64_t Slot = 0;
    std::int64_t Code() const;
    std::string Error() const;
};
struct CertNotFound {
    std::string DeviceType;
    std::int64_t Slot = 0;
    std::int64_t Code() const;
    std::string Error() const;
};
struct InvalidPin {
    std::string DeviceType;
    std::int64_t Slot = 0;
    // The default 0 leaves the attempt part out of the text; only a positive count is shown.
    std::int64_t Attempt = 0;
    std::int64_t Code() const;
    std::string Error() const;
};
struct InvalidKeySecret {
    std::int64_t Code() const;
    std::string Error() const;
};
struct InitError {
    std::string DeviceType;
    std::string Detail;
    std::int64_t Code() const;
    std::string Error() const;
};
struct OpenSessionError {
    std::string DeviceType;
    std::int64_t Slot = 0;
    std::int64_t Code() const;
    std::string Error() const;
};
struct FindAllCertError {
    std::string DeviceType;
    std::int64_t Slot = 0;
    std::int64_t Code() const;
    std::string Error() const;
};
struct InvalidChangePin {
    std::string DeviceType;
    std::string Reason;
    std::int64_t Code() const;
    std::string Error() const;
};
struct InvalidPinLen {
    std::int64_t Code() const;
    std::string Error() const;
};
struct InvalidNewPinLen {
    std::int64_t Code() const;
    std::string Error() const;
};
struct InvalidPukLen {
    std::int64_t Code() const;
    std::string Error() const;
};
struct InvalidPuk {
    std::int64_t Code() const;
    std::string Error() const;
};
struct InvalidType {
    std::int64_t Code() const;
    std::string Error() const;
};
struct InvalidStep {
    std::int64_t Code() const;
    std::string Error() const;
};
struct DataFormatError {
    std::int64_t Code() const;
    std::string Error() const;
};
struct CertValidError {
    std::int64_t Code() const;
    std::string Error() const;
};

namespace detail {
// Declared only. The partial specialisation for std::variant below is its one definition, so using
// OneOf with any other second argument fails to compile.
template <class T, class V>
struct OneOf;
template <class T, class... Ts>
struct OneOf<T, std::variant<Ts...>> : std::bool_constant<(std::same_as<T, Ts> || ...)> {};
}  // namespace detail

// Any one error record. Implicitly made from a record: `return CertNotFound{name, slot};`.
class ErrorCode {
  public:
    using Variant =
        std::variant<CustomerError, ServerError, BadRequest, BadRequestValid, BadRequestJson,
                     Unauthorized, DeviceNotFound, CertNotFound, InvalidPin, InvalidKeySecret,
                     InitError, OpenSessionError, FindAllCertError, InvalidChangePin, InvalidPinLen,
                     InvalidNewPinLen, InvalidPukLen, InvalidPuk, InvalidType, InvalidStep,
                     DataFormatError, CertValidError>;
    // Lists every record type an ErrorCode accepts. Adding a record means adding it to Variant, or
    // the constructor rejects it.
    template <class T>
    static constexpr bool IsErrorRecord = detail::OneOf<T, Variant>::value;

    // Constrained on the decayed type, so lvalue, const and rvalue records all qualify. Other
    // types drop out at overload resolution instead of failing inside the variant.
    template <class E>
        requires IsErrorRecord<std::remove_cvref_t<E>>
    ErrorCode(E&& record) : v_(std::forward<E>(record)) {}  // NOLINT(google-explicit-constructor)

    std::int64_t Code() const;
    std::string Error() const;

    template <class T>
    bool Is() const {
        // An exact-type test. holds_alternative does not compile for a T that is not an
        // alternative of Variant exactly once.
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T* As() const {
        // Null when another record is held. The pointer points into this ErrorCode and lasts only
        // as long as it holds the same record.
        return std::get_if<T>(&v_);
    }
    const Variant& variant() const { return v_; }

  private:
    Variant v_;
};

}  // namespace tavro
