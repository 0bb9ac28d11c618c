#pragma once
// SoftHSM2 tokens for the token driver's tests, reached through the five copies of p11shim named
// like the vendor modules.
//
// A rig owns a temp folder with a private SoftHSM2 configuration and token store (never the
// machine's), the five shim copies with their settings file, and the keys and certificates it
// made. Tokens are provisioned with the command-line tools (softhsm2-util, pkcs11-tool) in
// child processes, never in the test process.
//
// SoftHSM2 reads its configuration and its tokens once, at the first C_Initialize of a process,
// and nothing finalises it, so a process has one rig (sharedRig()) and provisions every token it
// needs before the first driver call. The shim settings (slot base, label prefix, faults) can be
// changed at any time; the shim reads them again at its next call.
//
// Each token type shows only the tokens whose label starts with its prefix ("T562-", ...), in
// label order. Setting a copy's prefix to another text shows a different set of tokens.
//
// Other processes (an agent under test) need Environment() and LibDir() as their module folder.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/records.hpp"

namespace tavro::rig {

using Bytes = std::vector<std::uint8_t>;

// One certificate, with its RSA-2048 key pair unless writeKey is false.
struct CertObject {
    int key = 0;                       // key pool number: equal numbers share one key
    std::string certId = "01";         // CKA_ID of the certificate, hex
    std::optional<std::string> keyId;  // CKA_ID of the key pair, hex; the certificate's when unset
    bool keySubject = true;            // the private key carries the certificate's CKA_SUBJECT
    bool writeKey = true;
    bool writePublicKey = false;  // the public key object too (the driver never reads it)
    // Subject attributes in order: short names ("CN", "O", "UID") or dotted OIDs, UTF-8 values.
    std::vector<std::pair<std::string, std::string>> subject{{"CN", "Test User"}};
    std::string binaryAttribute;  // dotted OID of an extra subject attribute whose value is no text
    std::string sanEmail;         // a subject alternative name with this e-mail address
    std::string serialHex;        // empty: random
    int validDays = 365;
    Bytes trailing;  // bytes stored after the DER in CKA_VALUE
};

struct TokenRecipe {
    std::string label;
    std::string pin = "1234";
    std::string soPin = "12345678";
    std::vector<CertObject> certs;
};

// Short forms for the common cases (designated initialisers of these records trip
// -Wmissing-field-initializers).
inline CertObject Cert(int key, std::string certId = "01") {
    CertObject c;
    c.key = key;
    c.certId = std::move(certId);
    return c;
}
inline TokenRecipe Token(std::string label, std::vector<CertObject> certs = {}) {
    TokenRecipe t;
    t.label = std::move(label);
    t.certs = std::move(certs);
    return t;
}

// What the rig made for one CertObject.
struct MadeCert {
    Bytes der;           // the certificate
    Bytes value;         // what CKA_VALUE holds (der plus trailing bytes)
    int key = 0;         // key pool number
    std::string keyPem;  // path of the private key in PEM
};

struct MadeToken {
    TokenRecipe recipe;
    std::vector<MadeCert> certs;
};

// Settings of one shim copy (see p11shim.cpp).
struct ShimSettings {
    unsigned base = 0;
    std::string prefix;
    std::string description;  // empty: the module's file stem
    bool unavailableSlot = false;
    std::vector<std::pair<std::string, unsigned long>> tokenFlags;  // label or "*", CKF_* bits
    std::vector<std::string> failTokenInfo;                         // labels
    std::vector<std::string> maxPinUnavailable;                     // labels
    unsigned failCertValue = 0;                                     // n-th certificate, from 1
    bool failLastMechanismInfo = false;
    bool failSign = false;
    bool failInitialize = false;
    bool hangLogin = false;      // C_Login never returns
    bool hangSetPin = false;     // C_SetPIN never returns
    bool hangTokenInfo = false;  // C_GetTokenInfo never returns
    std::string hangMark;        // a file made when a call starts to hang
    std::string hangStat;        // a path a hanging call looks up first (see p11shim.cpp)
};

class SoftHsmRig {
  public:
    // The five token types in order.
    static const std::vector<RequestType>& Types();
    // "ep2003.so" and the like.
    static std::string ModuleName(RequestType type);
    // "T562-" and the like.
    static std::string LabelPrefix(RequestType type);
    // Slot base 1 for 562, 818, 1586 and 0 for 1074, 1330; the type's label prefix.
    static ShimSettings Defaults(RequestType type);

    // Makes the folder, the SoftHSM2 configuration and the module copies, and points this process
    // at them (SOFTHSM2_CONF, P11SHIM_CONF). Throws std::runtime_error on failure.
    SoftHsmRig();
    ~SoftHsmRig();
    SoftHsmRig(const SoftHsmRig&) = delete;
    SoftHsmRig& operator=(const SoftHsmRig&) = delete;

    // Provisions tokens (several in parallel). Must run before this process first initialises a
    // module. Throws std::runtime_error when a tool fails.
    void AddTokens(const std::vector<TokenRecipe>& recipes);
    const MadeToken& AddToken(const TokenRecipe& recipe);
    // A provisioned token by label; throws when there is none.
    const MadeToken& Token(const std::string& label) const;

    const std::string& Dir() const { return dir_; }
    const std::string& LibDir() const { return libDir_; }
    std::string ModulePath(RequestType type) const;
    // "SOFTHSM2_CONF=..." and "P11SHIM_CONF=..." for child processes.
    std::vector<std::string> Environment() const;

    // Replaces one copy's settings; the shim sees them at its next call.
    void Configure(RequestType type, const ShimSettings& settings);
    ShimSettings Settings(RequestType type) const;
    // Every copy back to Defaults().
    void ResetShim();

    // The key pool's key (generated on first use).
    EVP_PKEY* Key(int number);
    std::string KeyPemPath(int number);

    // Independent checks of a token signature: `openssl dgst -sha256 -sign` with the key of the
    // certificate, and a verification with the certificate's public key.
    Bytes OpensslSign(const MadeCert& cert, std::span<const std::uint8_t> data);
    static bool Verify(std::span<const std::uint8_t> certDer, std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> signature);

  private:
    void writeShimConf();
    MadeCert makeCert(const CertObject& obj);
    void writeObjects(const MadeToken& token, std::size_t n);

    std::string dir_;
    std::string libDir_;
    std::string softhsmConf_;
    std::string shimConf_;
    std::vector<std::pair<RequestType, ShimSettings>> settings_;
    std::vector<std::unique_ptr<MadeToken>> tokens_;
    struct PoolKey {
        int number;
        EVP_PKEY* key;
        std::string pem;
    };
    std::vector<PoolKey> keys_;
    mutable std::mutex mu_;
    int fileCounter_ = 0;
};

// A self-signed DER certificate of the object's subject, serial, validity and SAN for the key
// (the trailing bytes and the key settings are the rig's business, not the certificate's).
Bytes makeCertificate(const CertObject& obj, EVP_PKEY* key);

// The process's one rig, made on first use and removed at exit.
SoftHsmRig& sharedRig();

// Runs a program (looked up in PATH) with the arguments and extra environment entries; waits at
// most timeoutSeconds. The exit status (-1 when it could not run or was killed), output in *out.
int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               std::string* out, int timeoutSeconds = 60);

}  // namespace tavro::rig
