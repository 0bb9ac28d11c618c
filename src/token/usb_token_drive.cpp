/*
 * Implements the USB token driver over one shared PKCS#11 object. Each public operation takes the
 * shared mutex, turns the request's slot position into a slot ID with computeSlot, opens a session
 * and maps every failure to an ErrorCode or a response envelope. Sign, Encrypt and Decrypt share
 * prepareKeyUse, which leaves session, certificate and signer in a KeyUse that releases them when
 * the operation returns. Token encryption signs a fresh UUID key text with the certificate's key
 * and uses the base64 signature as the AES key. It writes "serial,keytext,ciphertext", and Decrypt
 * signs the stored key text again to get the key back.
 */
#include "token/usb_token_drive.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <optional>
#include <string_view>
#include <utility>

#include "cert/cert_text.hpp"
#include "log/log.hpp"
#include "pkcs11/pkcs11.hpp"
#include "token/cert_res.hpp"
#include "util/aes.hpp"
#include "util/base64.hpp"
#include "util/secret.hpp"

namespace tavro {
namespace {

// Returned as the response data of ChangePin and ResetPin respectively.
constexpr std::string_view kChangePinSuccess = "Пин код амжилттай солигдлоо";
constexpr std::string_view kResetPinSuccess = "Пин код амжилттай шинэчилэгдлээ";

// The operations that sign with a token key; they differ in a few failure records and levels.
enum class KeyOp { Sign, Encrypt, Decrypt };

// What the first steps of a key operation hold, released in reverse order of declaration: the
// signer and the certificate, then the session (which logs out before it closes).
struct KeyUse {
    std::optional<pkcs11::Session> session;
    std::optional<pkcs11::Certificate> cert;
    std::optional<pkcs11::RsaSigner> signer;
};

// Opens the session, logs in as user, reads the certificate list, takes the certificate at the
// request's index and binds a signer to its private key.
std::optional<ErrorCode> prepareKeyUse(pkcs11::Pkcs11& pk, KeyOp op, const std::string& name,
                                       std::uint64_t slotId, const SignatureRequest& req,
                                       KeyUse& use) {
    // slotId is already a slot ID; the caller has applied computeSlot to the request's position.
    use.session = pk.OpenSession(slotId, true);
    if (!use.session) {
        log::Debug("pkcs11.OpenSession() error", {{"error", pk.LastErrorText()}});
        return OpenSessionError{name, req.Slot};
    }
    // Any login failure is reported as InvalidPin, and the token's diagnostic is not logged.
    if (!use.session->Login(CKU_USER, req.Pin)) return InvalidPin{name, req.Slot, 0};
    if (!use.session->FindAllCerts()) {
        log::Debug("pkcs11.FindAllCerts() error", {{"error", pk.LastErrorText()}});
        return FindAllCertError{name, req.Slot};
    }
    // Sign names the device and slot in this error; Encrypt and Decrypt return an empty
    // CertNotFound.
    if (use.session->NumCerts() <= 0) {
        if (op == KeyOp::Sign) return CertNotFound{name, req.Slot};
        return CertNotFound{};
    }
    use.cert = use.session->GetCert(req.Index);
    // An index past the certificate list ends here for all three operations, with an empty
    // CertNotFound.
    if (!use.cert) return CertNotFound{};
    // The signer is bound through the session, which is why it is declared after session and
    // released before it.
    use.signer = use.session->SignerFor(*use.cert);
    if (!use.signer) {
        // Only Decrypt logs this failure at error level.
        if (op == KeyOp::Decrypt) {
            log::Error("pkcs11.SetX509Cert() error", {{"error", pk.LastErrorText()}});
        } else {
            log::Debug("pkcs11.SetX509Cert() error", {{"error", pk.LastErrorText()}});
        }
        return ServerError{};
    }
    // On nullopt all three members of use are set, so callers dereference signer and cert without
    // checks.
    return std::nullopt;
}

// The base64 signature text of the key text's bytes; none (logged) when the token fails.
std::optional<std::string> signKeyText(pkcs11::Pkcs11& pk, pkcs11::RsaSigner& signer,
                                       std::string_view keyText) {
    // The span only views the key text's bytes; the signature bytes are wiped once their base64
    // text exists, and that text is the AES key.
    auto sig = signer.SignSha256(
        std::span(reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size()));
    if (!sig) {
        log::Debug("rsa.LastMethodSuccess() error", {{"error", pk.LastErrorText()}});
        return std::nullopt;
    }
    std::string text = util::Base64Encode(*sig);
    util::WipeBytes(*sig);
    return text;
}

std::string newKeyText() {
    // Each thread seeds its own generator once, so no generator is shared between threads.
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

}  // namespace

// Order and repeats of names do not matter; each known name only sets its flag to true.
PinState parsePinFlags(std::span<const std::string> flagNames) {
    PinState st;
    for (const std::string& f : flagNames) {
        if (f == "CKF_USER_PIN_LOCKED") {
            st.UserLocked = true;
        } else if (f == "CKF_USER_PIN_FINAL_TRY") {
            st.UserFinalTry = true;
        } else if (f == "CKF_USER_PIN_COUNT_LOW") {
            st.UserCountLow = true;
        } else if (f == "CKF_USER_PIN_TO_BE_CHANGED") {
            st.UserToBeChanged = true;
        } else if (f == "CKF_SO_PIN_LOCKED") {
            st.SOLocked = true;
        } else if (f == "CKF_SO_PIN_FINAL_TRY") {
            st.SOFinalTry = true;
        } else if (f == "CKF_SO_PIN_COUNT_LOW") {
            st.SOCountLow = true;
        }
    }
    return st;
}

// Each constructed driver gets its own PKCS#11 object and mutex, and its copies share both;
// LoadLib only records the path.
UsbTokenDrive::UsbTokenDrive(std::string libPath, RequestType t)
    : pkcs11_(std::make_shared<pkcs11::Pkcs11>()), t_(t), mu_(std::make_shared<std::mutex>()) {
    LoadLib(libPath);
}

UsbTokenDrive NewUsbTokenDrive(const std::string& libPath, RequestType t) {
    return UsbTokenDrive(libPath, t);
}

void UsbTokenDrive::LoadLib(const std::string& path) {
    lib_ = path;
    pkcs11_->SetSharedLibPath(path);
}

// With a type other than kTypeNewcompass or kTypeETpkcs11, position 2 maps to slot ID 3; with
// those two types it maps to 2.
std::uint64_t UsbTokenDrive::computeSlot(std::int64_t position) const {
    const auto p = static_cast<std::uint64_t>(position);
    if (t_ == kTypeNewcompass || t_ == kTypeETpkcs11) return p;
    return p + 1;
}

// ---------------------------------------------------------------------------------------------
// Slot listing and certificate read

Response UsbTokenDrive::GetList() {
    // Initialize runs on every listing. The Slot reported is the index in the discovered list,
    // which computeSlot later turns back into an ID.
    std::lock_guard lock(*mu_);
    const std::string name = getDeviceTypeName(t_);
    if (!pkcs11_->Initialize()) {
        log::Debug("pkcs11.Initialize() error: ", {{"error", pkcs11_->LastErrorText()}});
        return ResFromErr(InitError{name, "Initialize алдаа"});
    }
    pkcs11::SlotListing listing;
    // A failed discovery and an empty one both give DeviceNotFound with position 0.
    if (!pkcs11_->Discover(true, listing) || listing.slot.empty())
        return ResFromErr(DeviceNotFound{name, 0});
    SlotList list;
    list.reserve(listing.slot.size());
    for (std::size_t i = 0; i < listing.slot.size(); ++i) {
        const pkcs11::SlotEntry& e = listing.slot[i];
        SlotInfo info;
        info.Slot = static_cast<std::int64_t>(i);
        // Description and label are joined with no separator.
        info.Name = e.slotDescription + (e.token ? e.token->label : std::string());
        if (e.token) info.Serial = e.token->serialNumber;
        list.push_back(std::move(info));
    }
    return ResSuccess(std::move(list));
}

// Differs from GetList in its errors: a failed Initialize returns the raw diagnostic with 500, and
// an empty listing returns an empty DeviceNotFound. Each token entry also carries its PIN state
// and length bounds.
ResponseGeneric UsbTokenDrive::GetListG() {
    std::lock_guard lock(*mu_);
    if (!pkcs11_->Initialize()) return ResponseGeneric{500, pkcs11_->LastErrorText(), std::nullopt};
    pkcs11::SlotListing listing;
    if (!pkcs11_->Discover(true, listing) || listing.slot.empty())
        return ResFromErrG(DeviceNotFound{});
    SlotList list;
    list.reserve(listing.slot.size());
    for (std::size_t i = 0; i < listing.slot.size(); ++i) {
        const pkcs11::SlotEntry& e = listing.slot[i];
        SlotInfo info;
        info.Slot = static_cast<std::int64_t>(i);
        info.Name = e.slotDescription + (e.token ? e.token->label : std::string());
        if (e.token) {
            info.Serial = e.token->serialNumber;
            info.Pin = parsePinFlags(e.token->flags);
            info.Pin.MinLen = e.token->minPinLen;
            info.Pin.MaxLen = e.token->maxPinLen;
        }
        list.push_back(std::move(info));
    }
    return ResSuccessG(std::move(list));
}

// No login is done, so only certificates visible in a public session are listed. A certificate
// that fails to read or parse is logged and skipped; the rest are kept.
std::expected<CertList, ErrorCode> UsbTokenDrive::getCerts(std::int64_t slot) {
    auto session = pkcs11_->OpenSession(computeSlot(slot), true);
    if (!session) {
        log::Debug("pkcs11.OpenSession() error ", {{"error", pkcs11_->LastErrorText()}});
        return std::unexpected(OpenSessionError{});
    }
    if (!session->FindAllCerts()) {
        log::Debug("pkcs11.FindAllCerts() error ", {{"error", pkcs11_->LastErrorText()}});
        return std::unexpected(FindAllCertError{});
    }
    const int count = session->NumCerts();
    // Zero certificates is an error, but a list where every certificate was skipped returns as an
    // empty success.
    if (count < 1) return std::unexpected(CertNotFound{});
    CertList out;
    for (int i = 0; i < count; ++i) {
        auto cert = session->GetCert(i);
        if (!cert) {
            log::Debug("pkcs11.GetCert() error",
                       {{"index", i}, {"error", pkcs11_->LastErrorText()}});
            continue;
        }
        // The Index stored is the position in this session's certificate list, the same index
        // prepareKeyUse passes to GetCert.
        auto res = tokenCertRes(t_, slot, i, cert->GetEncoded());
        if (!res) {
            // The error key is logged only when the skip carries error text.
            if (res.error().error.empty()) {
                log::Debug(res.error().message, {{"index", i}});
            } else {
                log::Debug(res.error().message, {{"index", i}, {"error", res.error().error}});
            }
            continue;
        }
        out.push_back(std::make_shared<const CertRes>(std::move(*res)));
    }
    return out;
}

// getCerts takes no lock itself, since std::mutex is not recursive and locking it twice here would
// deadlock.
std::expected<CertList, ErrorCode> UsbTokenDrive::Certs(std::int64_t slot) {
    std::lock_guard lock(*mu_);
    return getCerts(slot);
}

Response UsbTokenDrive::GetCert(const SignatureRequest& req) {
    std::lock_guard lock(*mu_);
    auto certs = getCerts(req.Slot);
    if (!certs) return ResErr(certs.error());
    return ResSuccess(std::move(*certs));
}

// Every slot position is read; a slot with any error, CertNotFound included, is skipped. If all
// fail, the result is an empty list, not an error.
std::expected<CertList, ErrorCode> UsbTokenDrive::ReadAll() {
    std::lock_guard lock(*mu_);
    pkcs11::SlotListing listing;
    if (!pkcs11_->Discover(true, listing) || listing.slot.empty())
        return std::unexpected(DeviceNotFound{});
    CertList out;
    for (std::size_t i = 0; i < listing.slot.size(); ++i) {
        auto certs = getCerts(static_cast<std::int64_t>(i));
        if (!certs) continue;
        out.insert(out.end(), certs->begin(), certs->end());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Signing and PIN operations

std::expected<SignRes, ErrorCode> UsbTokenDrive::Sign(const SignatureRequest& req) {
    std::lock_guard lock(*mu_);
    const std::string name = getDeviceTypeName(t_);
    KeyUse use;
    if (auto err = prepareKeyUse(*pkcs11_, KeyOp::Sign, name, computeSlot(req.Slot), req, use)) {
        return std::unexpected(std::move(*err));
    }
    // The data is decoded only after the login, so a wrong PIN is reported before malformed
    // base64.
    auto data = util::Base64DecodeStd(req.Data);
    if (!data) return std::unexpected(BadRequest{});
    // The raw decoded bytes are hashed with SHA-256 and signed; the result pairs the base64
    // signature with the certificate's encoded text.
    auto sig = use.signer->SignSha256(*data);
    if (!sig) {
        log::Debug("rsa.LastMethodSuccess() error", {{"error", pkcs11_->LastErrorText()}});
        return std::unexpected(ServerError{});
    }
    return SignRes{util::Base64Encode(*sig), use.cert->GetEncoded()};
}

Response UsbTokenDrive::ChangePin(const SignatureRequest& req) {
    std::lock_guard lock(*mu_);
    const std::string name = getDeviceTypeName(t_);
    auto session = pkcs11_->OpenSession(computeSlot(req.Slot), true);
    if (!session) {
        log::Debug("pkcs11.OpenSession() error", {{"error", pkcs11_->LastErrorText()}});
        return ResFromErr(OpenSessionError{name, req.Slot});
    }
    // The current PIN is checked by logging in before SetPin replaces it with NewPin.
    if (!session->Login(CKU_USER, req.Pin)) return ResFromErr(InvalidPin{name, req.Slot, 0});
    if (!session->SetPin(req.Pin, req.NewPin)) {
        log::Debug("pkcs11.SetPin() error", {{"error", pkcs11_->LastErrorText()}});
        return ResFromErr(InvalidChangePin{name, "SetPin алдаа"});
    }
    return ResSuccess(std::string(kChangePinSuccess));
}

Response UsbTokenDrive::ResetPin(const SignatureRequest& req) {
    std::lock_guard lock(*mu_);
    const std::string name = getDeviceTypeName(t_);
    auto session = pkcs11_->OpenSession(computeSlot(req.Slot), true);
    if (!session) {
        log::Debug("pkcs11.OpenSession() error", {{"error", pkcs11_->LastErrorText()}});
        return ResFromErr(OpenSessionError{});
    }
    // The PUK logs in as security officer, and InitPin then sets NewPin as the user PIN without
    // the old one.
    if (!session->Login(CKU_SO, req.PukCode)) return ResFromErr(InvalidPuk{});
    if (!session->InitPin(req.NewPin)) {
        log::Debug("pkcs11.SetPin() error", {{"error", pkcs11_->LastErrorText()}});
        return ResFromErr(InvalidChangePin{name, "InitPin алдаа"});
    }
    return ResSuccess(std::string(kResetPinSuccess));
}

// ---------------------------------------------------------------------------------------------
// Token encryption

std::expected<EncDecRes, ErrorCode> UsbTokenDrive::Encrypt(const SignatureRequest& req) {
    std::lock_guard lock(*mu_);
    const std::string name = getDeviceTypeName(t_);
    KeyUse use;
    if (auto err = prepareKeyUse(*pkcs11_, KeyOp::Encrypt, name, computeSlot(req.Slot), req, use)) {
        return std::unexpected(std::move(*err));
    }
    // A new key text per call means each encryption uses a different AES key.
    const std::string keyText = newKeyText();
    auto sigText = signKeyText(*pkcs11_, *use.signer, keyText);
    if (!sigText) return std::unexpected(ServerError{});
    // The signature text is the AES key; ScopedWipe clears it on every return after this line.
    util::ScopedWipe wipeSig(*sigText);
    // The data is decoded after signing, so malformed base64 still costs one token signature.
    auto data = util::Base64DecodeStd(req.Data);
    if (!data) {
        log::Debug("base64 decoding of the data failed", {{"error", data.error()}});
        return std::unexpected(BadRequest{});
    }
    auto cipher = util::AesEncrypt(*data, *sigText);
    if (!cipher) return std::unexpected(ServerError{});
    const auto der = use.cert->der();
    // The key text is a UUID string, which holds no comma; for example "serial,uuid,cipher"
    // becomes three fields in Decrypt.
    return EncDecRes{cert::serialText(der) + "," + keyText + "," + *cipher, use.cert->GetEncoded()};
}

std::expected<EncDecRes, ErrorCode> UsbTokenDrive::Decrypt(const SignatureRequest& req) {
    std::lock_guard lock(*mu_);
    const std::string name = getDeviceTypeName(t_);
    KeyUse use;
    if (auto err = prepareKeyUse(*pkcs11_, KeyOp::Decrypt, name, computeSlot(req.Slot), req, use)) {
        return std::unexpected(std::move(*err));
    }
    // The data is split at every comma: "a,b,c" gives three fields, "a,b" two, "a,b,c," four with
    // the last one empty, and an empty text one empty field.
    std::vector<std::string_view> fields;
    std::string_view rest = req.Data;
    for (;;) {
        const auto comma = rest.find(',');
        fields.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (fields.size() != 3) {
        log::Debug("data format error");
        return std::unexpected(DataFormatError{});
    }
    // The serial must match the certificate at the request's index, so data made with another
    // certificate is refused before any signing.
    if (fields[0] != cert::serialText(use.cert->der())) {
        log::Debug("certificate error");
        return std::unexpected(CertValidError{});
    }
    // The key comes from signing the stored key text again, as Encrypt did with the same text.
    auto sigText = signKeyText(*pkcs11_, *use.signer, fields[1]);
    if (!sigText) return std::unexpected(ServerError{});
    util::ScopedWipe wipeSig(*sigText);
    auto plain = util::AesDecrypt(fields[2], *sigText);
    if (!plain) {
        // Only a cipher text whose byte count is no multiple of the block size gets here: no
        // Encrypt ever wrote it, so the token data is malformed.
        log::Debug("data format error",
                   {{"error", "the cipher text is not a whole number of AES blocks"}});
        return std::unexpected(DataFormatError{});
    }
    return EncDecRes{std::move(*plain), use.cert->GetEncoded()};
}

}  // namespace tavro
