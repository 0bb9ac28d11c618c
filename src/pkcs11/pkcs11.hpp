#pragma once
// Our PKCS#11 object: one vendor module loaded by path, its discovery, one session at a time, the
// certificate list of a token with each certificate linked to its private key, PIN operations and
// RSA signing with a linked key. Every call leaves a multi-line diagnostic of what it did in
// LastErrorText().
//
// Not thread-safe: the token driver holds its mutex around every use of one object.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/ck.hpp"
#include "pkcs11/module.hpp"

namespace tavro::pkcs11 {

// A token as the discovery read it.
struct TokenInfo {
    std::string label;
    std::string serialNumber;
    std::vector<std::string> flags;  // names of the set flags in bit order
    std::int32_t minPinLen = 0;      // the module's value as signed 32 bits (unavailable reads -1)
    std::int32_t maxPinLen = 0;
};

// One listed slot. token is absent when the slot has no token or its information failed.
struct SlotEntry {
    std::string slotDescription;
    std::optional<TokenInfo> token;
};

struct SlotListing {
    std::vector<SlotEntry> slot;
};

// A certificate found on a token, with the private key it was linked to on the session that
// found it.
class Certificate {
  public:
    Certificate() = default;
    Certificate(std::vector<std::uint8_t> der, std::vector<std::uint8_t> id)
        : der_(std::move(der)), id_(std::move(id)) {}

    // The object's CKA_VALUE as stored.
    std::span<const std::uint8_t> der() const { return der_; }
    std::span<const std::uint8_t> id() const { return id_; }
    // Base64 of the value in lines of 64 characters, each ending in CR LF; empty for no value.
    std::string GetEncoded() const;
    bool hasPrivateKey() const { return key_.has_value(); }

  private:
    friend class Session;
    std::vector<std::uint8_t> der_;
    std::vector<std::uint8_t> id_;
    std::optional<CK_OBJECT_HANDLE> key_;  // linked RSA private key
};

// A private key of the token, the facts the link rules compare.
struct KeyFacts {
    CK_OBJECT_HANDLE handle = 0;
    CK_KEY_TYPE keyType = 0;
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> subject;
    std::vector<std::uint8_t> modulus;
};

// A certificate's side of the link rules.
struct CertFacts {
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> subject;  // DER of the subject name
    std::vector<std::uint8_t> modulus;  // empty when the key is not RSA
    bool rsa = false;
};

// For each certificate, the index of its RSA private key in keys, or none: same CKA_ID, else the
// same subject, else the same modulus; else, when there is exactly one certificate and exactly
// one RSA key, that key. Only RSA certificates are linked.
std::vector<std::optional<std::size_t>> linkKeys(std::span<const CertFacts> certs,
                                                 std::span<const KeyFacts> keys);

class Pkcs11;
class Session;

// A token RSA private key in use by one open session; valid while that session is.
class RsaSigner {
  public:
    // RSASSA-PKCS1-v1_5 with SHA-256 over data: the digest is taken here, the token signs the DER
    // DigestInfo with CKM_RSA_PKCS. None when the token fails.
    std::optional<std::vector<std::uint8_t>> SignSha256(std::span<const std::uint8_t> data);

  private:
    friend class Session;
    RsaSigner(Session& session, CK_OBJECT_HANDLE key) : session_(&session), key_(key) {}
    Session* session_;
    CK_OBJECT_HANDLE key_;
};

// The one open session of a Pkcs11 object. Move-only; closing it (or destroying it) logs out when
// logged in and closes the session, so the object is free for the next one.
class Session {
  public:
    Session(Session&& other) noexcept;
    // Closes this session first when it is open.
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // C_Login; CKR_USER_ALREADY_LOGGED_IN counts as success. The PIN's bytes go as they are.
    bool Login(CK_USER_TYPE userType, std::string_view pin);
    bool Logout();
    bool loggedIn() const { return loggedIn_; }

    // Reads every certificate of the token and links each to its private key (visible after a
    // login). An unreadable or undecodable certificate is left out and makes the call fail.
    bool FindAllCerts();
    int NumCerts() const { return static_cast<int>(certs_.size()); }
    // The certificate at a position of the last FindAllCerts; none (and a diagnostic) outside it.
    std::optional<Certificate> GetCert(std::int64_t index);

    bool SetPin(std::string_view oldPin, std::string_view newPin);
    bool InitPin(std::string_view newPin);

    // A signer bound to the private key that FindAllCerts linked to the certificate; none when the
    // certificate has no linked key.
    std::optional<RsaSigner> SignerFor(const Certificate& cert);

    // Logs out when logged in, then closes. A failure of either is reported but the session is
    // gone either way.
    bool CloseSession();
    bool open() const { return owner_ != nullptr; }

  private:
    friend class Pkcs11;
    friend class RsaSigner;
    Session(Pkcs11& owner, CK_SESSION_HANDLE handle) : owner_(&owner), handle_(handle) {}
    std::vector<KeyFacts> findPrivateKeys();

    Pkcs11* owner_ = nullptr;  // null once closed or moved from
    CK_SESSION_HANDLE handle_ = 0;
    bool loggedIn_ = false;
    std::vector<Certificate> certs_;
};

class Pkcs11 {
  public:
    Pkcs11() = default;
    Pkcs11(const Pkcs11&) = delete;
    Pkcs11& operator=(const Pkcs11&) = delete;
    ~Pkcs11();

    // Path of the module to load on first use. Changing it drops nothing already loaded.
    void SetSharedLibPath(std::string path);

    // Loads the module when needed, C_Initialize with CKF_OS_LOCKING_OK (already initialised by
    // someone else counts as success), then C_GetInfo. Once it succeeded, later calls succeed at
    // once.
    bool Initialize();
    bool initialized() const { return initialized_; }

    // Lists the slots (those with a token when tokenPresentOnly). Initialises first when this
    // object has not. The result is the status of the last module call made, so a failing last
    // query on the last slot fails the discovery although the slots are in out.
    bool Discover(bool tokenPresentOnly, SlotListing& out);

    // Opens a serial session (read-write when asked) on a slot ID that the module lists with a
    // token present. Fails while another session of this object is open, and before Initialize.
    std::optional<Session> OpenSession(CK_SLOT_ID slotId, bool readWrite);

    // The diagnostic of the last call, several lines naming the module calls made and their
    // results.
    std::string LastErrorText() const;

  private:
    friend class Session;
    friend class RsaSigner;
    bool initializeLocked();
    bool loadModule();
    // Diagnostic helpers: each public call starts a new text.
    void begin(std::string_view call);
    void note(std::string_view line);
    // Notes a module call and its result; true when it is CKR_OK.
    bool check(std::string_view fn, CK_RV rv);
    bool finish(bool ok);
    // Steps of Discover. The slot IDs the module lists, within the limit.
    bool listSlots(bool tokenPresentOnly, std::vector<CK_SLOT_ID>& ids);
    // The token of a slot that has one, then its mechanisms; each returns the status of the last
    // module call it made, which Discover's result depends on.
    CK_RV readToken(CK_SLOT_ID id, SlotEntry& entry);
    CK_RV probeMechanisms(CK_SLOT_ID id);

    std::string libPath_;
    std::optional<Module> module_;
    bool initialized_ = false;
    bool sessionOpen_ = false;
    std::string diag_;
};

}  // namespace tavro::pkcs11
