#pragma once
// Keys and certificates for virtual cards: RSA keys (made once per size and process) and X.509
// certificates with a chosen subject, issuer, serial, validity and exact DER size.

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rigs/pcsc/card_app.hpp"

namespace tavro::rig {

KeyPtr RsaKey(int bits);

struct CertOptions {
    // (dotted OID or short name, UTF-8 value) in order, one attribute per RDN.
    std::vector<std::pair<std::string, std::string>> subject = {
        {"C", "MN"},
        {"CN", "БАТ Болд"},
        {"SN", "БАТ"},
        {"GN", "Болд"},
        {"serialNumber", "UB99010112"},
        {"UID", "ub99010112"},
    };
    std::string issuerCn = "Tavro Test ID CA";
    std::string serialHex = "01A2B3C4D5E6F708";  // content octets are made by OpenSSL
    std::time_t notBefore = 1704067200;          // 2024-01-01 00:00:00 UTC
    std::time_t notAfter = 1890777599;           // 2029-11-30 23:59:59 UTC
    int keyBits = 2048;
    // Pads the certificate with a comment extension until its DER has exactly this size.
    std::optional<std::size_t> derSize;
    // Pads it until the DER size is a multiple of 3 (its base64 then needs no "=").
    bool sizeMultipleOf3 = true;
};

struct CardIdentity {
    KeyPtr key;
    Bytes der;
};

CardIdentity MakeIdentity(const CertOptions& options = {});

// MakeIdentity() with the default options, made once per process.
const CardIdentity& DefaultIdentity();

// Standard base64 with padding, one line.
std::string Base64(std::span<const std::uint8_t> bytes);

// A complete profile for a card with this ATR (its table AID, empty for an unknown ATR), holding
// the identity's certificate as base64 text.
CardProfile ProfileFor(std::string_view atrHex, const CardIdentity& identity);

// Verifies an RSA PKCS#1 v1.5 SHA-256 signature over data with the certificate's key.
bool VerifySignature(const Bytes& certDer, std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t> sig);

}  // namespace tavro::rig
