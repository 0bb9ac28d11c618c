#pragma once
// The driver of one USB token type: slot listing, certificate read, signing, PIN change and
// unblock, and token encryption, all through one PKCS#11 object bound to the vendor's module.
//
// Copies of a driver share its PKCS#11 object and its mutex. Every public operation holds the
// mutex from start to end, so one token type does one operation at a time and a session never
// outlives the operation that opened it. The public operations never call one another.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "model/errors.hpp"
#include "model/records.hpp"
#include "model/response.hpp"

namespace tavro {

namespace pkcs11 {
class Pkcs11;
}

// The token-driver interface through which the dispatcher reaches a token type.
class USBService {
  public:
    virtual ~USBService() = default;

    // {200, "success", "Пин код амжилттай солигдлоо"} or the envelope of the error.
    virtual Response ChangePin(const SignatureRequest& req) = 0;
    // The plain text of a token data text made by Encrypt on the same token and certificate.
    virtual std::expected<EncDecRes, ErrorCode> Decrypt(const SignatureRequest& req) = 0;
    // The token data text "serial,keytext,ciphertext" of the request's base64 data.
    virtual std::expected<EncDecRes, ErrorCode> Encrypt(const SignatureRequest& req) = 0;
    // {200, "success", CertList} of the request's slot, or ResErr of the error.
    virtual Response GetCert(const SignatureRequest& req) = 0;
    // {200, "success", SlotList} or the envelope of the error.
    virtual Response GetList() = 0;
    // {200, "success", "Пин код амжилттай шинэчилэгдлээ"} or the envelope of the error.
    virtual Response ResetPin(const SignatureRequest& req) = 0;
    // SHA-256 RSA signature of the request's base64 data with the certificate at its index.
    virtual std::expected<SignRes, ErrorCode> Sign(const SignatureRequest& req) = 0;
};

// The PinState that a token's flag names give; names outside the seven PIN-state flags are
// ignored. MinLen and MaxLen are left at 0.
PinState parsePinFlags(std::span<const std::string> flagNames);

class UsbTokenDrive final : public USBService {
  public:
    // A driver for the module at libPath of token type t. Neither loads nor initialises the module.
    UsbTokenDrive(std::string libPath, RequestType t);

    // Sets the module path of the PKCS#11 object.
    void LoadLib(const std::string& path);

    // The PKCS#11 slot ID of a slot position: the position for types 1074 and 1330, the position
    // plus 1 for the others. Computed in unsigned arithmetic, so any position maps to some ID (a
    // negative one to an ID no module lists).
    std::uint64_t computeSlot(std::int64_t position) const;

    RequestType type() const { return t_; }
    const std::string& lib() const { return lib_; }

    Response ChangePin(const SignatureRequest& req) override;
    std::expected<EncDecRes, ErrorCode> Decrypt(const SignatureRequest& req) override;
    std::expected<EncDecRes, ErrorCode> Encrypt(const SignatureRequest& req) override;
    Response GetCert(const SignatureRequest& req) override;
    Response GetList() override;
    Response ResetPin(const SignatureRequest& req) override;
    std::expected<SignRes, ErrorCode> Sign(const SignatureRequest& req) override;

    // The device poll's listing, with serials and PIN states. Initialisation failure: code 500
    // with the PKCS#11 diagnostic as the message and no list.
    ResponseGeneric GetListG();
    // The certificates of one slot position.
    std::expected<CertList, ErrorCode> Certs(std::int64_t slot);
    // The certificates of every listed slot; slots that fail are skipped.
    std::expected<CertList, ErrorCode> ReadAll();

  private:
    // The certificate read of one slot position; the caller holds the mutex.
    std::expected<CertList, ErrorCode> getCerts(std::int64_t slot);

    std::shared_ptr<pkcs11::Pkcs11> pkcs11_;
    RequestType t_;
    std::string lib_;
    std::shared_ptr<std::mutex> mu_;
};

// A driver for the module at libPath of token type t (see the constructor).
UsbTokenDrive NewUsbTokenDrive(const std::string& libPath, RequestType t);

}  // namespace tavro
