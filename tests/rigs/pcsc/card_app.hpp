#pragma once
// The national ID card's application as our virtual card implements it: SELECT by AID, the
// certificate file DF04/0401, PIN (reference 81) and PUK (82) with retry counters, CHANGE
// REFERENCE DATA, RESET RETRY COUNTER, MSE SET, PSO HASH and COMPUTE DIGITAL SIGNATURE with
// GET RESPONSE chaining. Every command APDU is recorded.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::rig {

using Bytes = std::vector<std::uint8_t>;

Bytes HexBytes(std::string_view hex);                  // throws on bad hex
std::string Hex(std::span<const std::uint8_t> bytes);  // upper case, no separators

// The three ATRs of the driver's table, by index, and the AIDs they select.
inline constexpr const char* kAtr15 = "3B7A9400008065A20101013D72D641";
inline constexpr const char* kAtr20a = "3B7F94000080318065B0850300EF120FFF829000";
inline constexpr const char* kAtr20b = "3B7F96000080318065B085040120120FFF829000";
inline constexpr const char* kAid16 = "C4388534472221586284986459497864";
inline constexpr const char* kAid12 = "F83474236155688834085379";
inline constexpr const char* kUnknownAtr = "3B8F8001804F0CA000000306030001000000006A";

struct EvpKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::shared_ptr<EVP_PKEY>;

struct CardProfile {
    Bytes atr = HexBytes(kAtr20a);
    Bytes aid = HexBytes(kAid12);
    // The certificate file: fileHeader, then certText, then zero bytes up to fileSize.
    Bytes fileHeader = {0x30, 0x82};
    std::string certText;
    std::size_t fileSize = 2304;  // enough for the reads at 07FA
    // Reference data exactly as the card compares it (the driver pads PINs to 8, PUKs to 12).
    std::string pin = "12340000";
    std::string puk = "123456780000";
    int pinTries = 3;
    int pukTries = 10;
    KeyPtr key;                   // signs the DigestInfo of the hash given by PSO HASH
    std::size_t signChunk = 256;  // data bytes per signature answer, the rest by GET RESPONSE
};

// What the card does with one command, when a test takes over.
struct Reply {
    Bytes bytes;
    bool hangUp = false;  // close the card's socket instead of answering
};
// Returns none to let the application answer.
using CommandHook = std::function<std::optional<Reply>(const Bytes& apdu)>;

class CardApp {
  public:
    explicit CardApp(CardProfile profile);

    const Bytes& Atr() const { return profile_.atr; }
    // Answers one command APDU.
    Bytes Process(const Bytes& apdu);
    // Power-on or reset: selection and security state start over.
    void Reset();

    int PinTries() const { return pinTries_; }
    int PukTries() const { return pukTries_; }
    const std::string& Pin() const { return profile_.pin; }
    const CardProfile& Profile() const { return profile_; }
    // The file as stored (header, text, zero fill).
    const Bytes& File() const { return file_; }

  private:
    Bytes verify(std::uint8_t ref, const Bytes& data);
    Bytes changeReference(const Bytes& data);
    Bytes resetRetryCounter(const Bytes& data);
    Bytes readBinary(std::size_t offset, std::size_t le);
    Bytes computeSignature();
    Bytes getResponse();
    Bytes chunk();

    CardProfile profile_;
    Bytes file_;
    int pinTries_;
    int pukTries_;
    bool appSelected_ = false;
    int fileLevel_ = 0;  // 0 none, 1 DF04, 2 EF 0401
    bool pinVerified_ = false;
    bool mseSet_ = false;
    std::optional<Bytes> hash_;
    Bytes pending_;  // answer data left for GET RESPONSE
};

}  // namespace tavro::rig
