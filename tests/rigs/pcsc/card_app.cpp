/*
 * Simulates a card application that answers short command APDUs. Process parses the header, the
 * optional Lc with data and the optional Le, checks CLA, then dispatches on INS to SELECT, GET
 * DATA, READ BINARY, the PIN and PUK commands, MSE, PSO and GET RESPONSE. Selection depth, PIN
 * verification, the MSE flag, the stored hash and the unread answer bytes persist between calls.
 * Signing needs VERIFY of the PIN, MSE SET and PSO HASH before COMPUTE DIGITAL SIGNATURE, and GET
 * RESPONSE then fetches what signChunk held back. Reading the file needs SELECT of the AID, then
 * DF04, then 0401.
 */
#include "rigs/pcsc/card_app.hpp"

#include <openssl/rsa.h>

#include <algorithm>
#include <stdexcept>

namespace tavro::rig {
namespace {

// Builds an answer that holds only a status word, SW1 then SW2.
Bytes sw(std::uint8_t sw1, std::uint8_t sw2) {
    return {sw1, sw2};
}

// Appends the status word after the answer data, so a reply with data ends in SW1 SW2.
Bytes withSw(Bytes data, std::uint8_t sw1, std::uint8_t sw2) {
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

// Returns -1 for anything that is not a hex digit, so that HexBytes can reject it.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Spaces are dropped before the digits are paired, so "3B 7A" and "3B7A" both give {0x3B, 0x7A}.
// An odd digit count or any other character throws std::invalid_argument.
Bytes HexBytes(std::string_view hex) {
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hexValue(digits[i]);
        const int lo = hexValue(digits[i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex digit");
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Each byte becomes two upper-case digits, high nibble first: 0x3B gives "3B".
std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// The stored file is fileHeader followed by certText, zero-filled up to fileSize. A header plus
// text that is already longer is kept whole. The retry counters start from the profile's values.
CardApp::CardApp(CardProfile profile)
    : profile_(std::move(profile)), pinTries_(profile_.pinTries), pukTries_(profile_.pukTries) {
    file_ = profile_.fileHeader;
    file_.insert(file_.end(), profile_.certText.begin(), profile_.certText.end());
    if (file_.size() < profile_.fileSize) file_.resize(profile_.fileSize, 0);
}

// Only selection and security state start over. The retry counters and the current PIN, which
// CHANGE REFERENCE DATA or RESET RETRY COUNTER may have replaced, keep their values.
void CardApp::Reset() {
    appSelected_ = false;
    fileLevel_ = 0;
    pinVerified_ = false;
    mseSet_ = false;
    hash_.reset();
    pending_.clear();
}

Bytes CardApp::Process(const Bytes& apdu) {
    // Fewer than four bytes cannot hold CLA INS P1 P2, so the answer is 6700.
    if (apdu.size() < 4) return sw(0x67, 0x00);
    const std::uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    // Short cases only: header; header + Le; header + Lc + data [+ Le].
    Bytes data;
    std::size_t le = 0;
    if (apdu.size() == 5) {
        // A lone fifth byte is Le, and 0 stands for 256.
        le = apdu[4] == 0 ? 256 : apdu[4];
    } else if (apdu.size() > 5) {
        const std::size_t lc = apdu[4];
        // Lc must be nonzero, and the APDU must be exactly 5+Lc bytes or 5+Lc plus one Le byte.
        // With Lc=2, only 7 or 8 bytes are accepted.
        if (lc == 0 || apdu.size() < 5 + lc || apdu.size() > 6 + lc) return sw(0x67, 0x00);
        data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
        if (apdu.size() == 6 + lc) le = apdu.back() == 0 ? 256 : apdu.back();
    }
    if (cla != 0x00) return sw(0x6E, 0x00);
    // Any other command discards unread signature bytes, so GET RESPONSE works only right after
    // the signature or after another GET RESPONSE.
    if (ins != 0xC0) pending_.clear();

    switch (ins) {
        case 0xA4:  // SELECT
            // Selecting by name always drops back to the application level. An empty name
            // deselects. The profile's AID selects and clears PIN verification. Any other name
            // deselects and answers 6A82.
            if (p1 == 0x04) {
                fileLevel_ = 0;
                if (data.empty()) {
                    appSelected_ = false;
                    return sw(0x90, 0x00);
                }
                if (data == profile_.aid) {
                    appSelected_ = true;
                    pinVerified_ = false;
                    return sw(0x90, 0x00);
                }
                appSelected_ = false;
                return sw(0x6A, 0x82);
            }
            // Path selection goes step by step: DF04 needs the application selected, and 0401
            // needs DF04 or deeper.
            if (p1 == 0x00 && data == Bytes{0xDF, 0x04} && appSelected_) {
                fileLevel_ = 1;
                return sw(0x90, 0x00);
            }
            if (p1 == 0x00 && data == Bytes{0x04, 0x01} && fileLevel_ >= 1) {
                fileLevel_ = 2;
                return sw(0x90, 0x00);
            }
            return sw(0x6A, 0x82);
        case 0xCA:  // GET DATA
            if (p1 == 0xCF && p2 == 0x7F)
                return withSw({0xCF, 0x7F, 0x04, 0x01, 0x02, 0x03, 0x04}, 0x90, 0x00);
            return sw(0x6A, 0x88);
        case 0xB0:  // READ BINARY
            // Reading needs EF 0401 selected. P1 with its top bit set is refused, so the offset is
            // always the 15-bit P1:P2 value.
            if (fileLevel_ != 2) return sw(0x69, 0x86);
            if ((p1 & 0x80) != 0) return sw(0x6A, 0x81);
            return readBinary(static_cast<std::size_t>(p1) << 8 | p2, le == 0 ? 256 : le);
        case 0x20:  // VERIFY
            if (p1 != 0x00 || (p2 != 0x81 && p2 != 0x82)) return sw(0x6A, 0x88);
            return verify(p2, data);
        case 0x24:  // CHANGE REFERENCE DATA
            if (p1 != 0x00 || p2 != 0x81) return sw(0x6A, 0x88);
            return changeReference(data);
        case 0x2C:  // RESET RETRY COUNTER
            if (p1 != 0x00 || p2 != 0x81) return sw(0x6A, 0x88);
            return resetRetryCounter(data);
        case 0x22:  // MANAGE SECURITY ENVIRONMENT
            if (p1 == 0x41 && p2 == 0xB6 && data == Bytes{0x84, 0x01, 0x02, 0x80, 0x01, 0x42}) {
                mseSet_ = true;
                return sw(0x90, 0x00);
            }
            return sw(0x6A, 0x80);
        case 0x2A:  // PERFORM SECURITY OPERATION
            if (p1 == 0x90 && p2 == 0xA0) {
                // The data must be exactly 34 bytes and begin with 90 20, which leaves the 32
                // bytes kept as hash_.
                if (data.size() != 34 || data[0] != 0x90 || data[1] != 0x20) return sw(0x6A, 0x80);
                hash_ = Bytes(data.begin() + 2, data.end());
                return sw(0x90, 0x00);
            }
            if (p1 == 0x9E && p2 == 0x9A) return computeSignature();
            return sw(0x6A, 0x86);
        case 0xC0:  // GET RESPONSE
            return getResponse();
        default:
            return sw(0x6D, 0x00);
    }
}

// Reference 0x81 checks the PIN and 0x82 the PUK, each with its own counter. With pinTries 3,
// wrong PINs answer 63C2, then 63C1, then 6983, and from then on even the right PIN gets 6983. A
// right PIN before that refills the counter to 3. A wrong PIN also cancels an earlier PIN
// verification.
Bytes CardApp::verify(std::uint8_t ref, const Bytes& data) {
    const bool isPin = ref == 0x81;
    int& tries = isPin ? pinTries_ : pukTries_;
    const std::string& reference = isPin ? profile_.pin : profile_.puk;
    if (tries <= 0) return sw(0x69, 0x83);
    if (std::string(data.begin(), data.end()) != reference) {
        --tries;
        if (isPin) pinVerified_ = false;
        return tries <= 0 ? sw(0x69, 0x83)
                          : sw(0x63, static_cast<std::uint8_t>(0xC0 | (tries & 0x0F)));
    }
    tries = isPin ? profile_.pinTries : profile_.pukTries;
    if (isPin) pinVerified_ = true;
    return sw(0x90, 0x00);
}

// The data is the current PIN followed by the new one, split at the current PIN's length. With PIN
// "12340000", the data "1234000087650000" sets the PIN to "87650000". The new PIN must have at
// least one byte, and a wrong old PIN costs a PIN try.
Bytes CardApp::changeReference(const Bytes& data) {
    const std::size_t n = profile_.pin.size();
    if (pinTries_ <= 0) return sw(0x69, 0x83);
    if (data.size() <= n) return sw(0x67, 0x00);
    if (std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)) != profile_.pin) {
        --pinTries_;
        return pinTries_ <= 0 ? sw(0x69, 0x83)
                              : sw(0x63, static_cast<std::uint8_t>(0xC0 | pinTries_));
    }
    profile_.pin.assign(data.begin() + static_cast<std::ptrdiff_t>(n), data.end());
    pinTries_ = profile_.pinTries;
    return sw(0x90, 0x00);
}

// Uses the same layout with the PUK first. A correct PUK sets the PIN to the remaining bytes and
// refills both counters, so a blocked PIN works again. A wrong PUK costs a PUK try.
Bytes CardApp::resetRetryCounter(const Bytes& data) {
    const std::size_t n = profile_.puk.size();
    if (pukTries_ <= 0) return sw(0x69, 0x83);
    if (data.size() <= n) return sw(0x67, 0x00);
    if (std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)) != profile_.puk) {
        --pukTries_;
        return pukTries_ <= 0 ? sw(0x69, 0x83)
                              : sw(0x63, static_cast<std::uint8_t>(0xC0 | pukTries_));
    }
    profile_.pin.assign(data.begin() + static_cast<std::ptrdiff_t>(n), data.end());
    pinTries_ = profile_.pinTries;
    pukTries_ = profile_.pukTries;
    return sw(0x90, 0x00);
}

// With the default 2304-byte file, offset 0x07FA (2042) and Le 256 return 256 bytes with 9000.
// Offset 0x08FA (2298) leaves 6 bytes, which come back with 6282. An offset at or past the end
// gives 6B00 with no data.
Bytes CardApp::readBinary(std::size_t offset, std::size_t le) {
    if (offset >= file_.size()) return sw(0x6B, 0x00);
    const std::size_t n = std::min(le, file_.size() - offset);
    Bytes out(file_.begin() + static_cast<std::ptrdiff_t>(offset),
              file_.begin() + static_cast<std::ptrdiff_t>(offset + n));
    // End of file before Le bytes: a warning status with the bytes there are.
    return n < le ? withSw(std::move(out), 0x62, 0x82) : withSw(std::move(out), 0x90, 0x00);
}

Bytes CardApp::computeSignature() {
    // PIN verification is checked first, so an unverified PIN answers 6982 even when MSE or the
    // hash is also missing.
    if (!pinVerified_) return sw(0x69, 0x82);
    if (!mseSet_ || !hash_ || !profile_.key) return sw(0x69, 0x85);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(profile_.key.get(), nullptr);
    Bytes sig;
    std::size_t len = 0;
    // The first EVP_PKEY_sign call only reports the signature size. The buffer is then sized, the
    // second call signs, and the buffer is trimmed to the length actually written.
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_sign(ctx, nullptr, &len, hash_->data(), hash_->size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_PKEY_sign(ctx, sig.data(), &len, hash_->data(), hash_->size()) == 1;
        sig.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return sw(0x6F, 0x00);
    // The hash is consumed only when signing succeeds, so each PSO HASH yields one signature, and
    // a failed attempt keeps it.
    hash_.reset();
    pending_ = std::move(sig);
    return chunk();
}

Bytes CardApp::getResponse() {
    // With nothing left to fetch, the answer is 6F00.
    if (pending_.empty()) return sw(0x6F, 0x00);
    return chunk();
}

// Takes up to signChunk bytes off the front of pending_. The last piece ends in 9000. Any other
// piece ends in 61 followed by the count still left, with 00 standing for 256 or more. A 256-byte
// signature with signChunk 100 gives 100 bytes plus 619C, then 100 bytes plus 6138, then 56 bytes
// plus 9000.
Bytes CardApp::chunk() {
    const std::size_t n = std::min(profile_.signChunk, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    if (pending_.empty()) return withSw(std::move(out), 0x90, 0x00);
    const std::size_t rest = pending_.size();
    return withSw(std::move(out), 0x61, static_cast<std::uint8_t>(rest >= 256 ? 0x00 : rest));
}

}  // namespace tavro::rig
