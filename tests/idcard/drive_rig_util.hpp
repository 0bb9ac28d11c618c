/*
 * Gives each rig test a driver over the real PC/SC object and a clock that only the test moves,
 * plus byte-exact builders for the command APDUs a virtual card is expected to record.
 * DriveRigTest sets up the base rig first and only then builds the driver. The driver's clock
 * lambda reads the fixture's atomic time point, which Advance moves forward. Cat and Join compose
 * single APDUs and APDU lists, and Opening and CertRead use them to build the exact sequences
 * tests compare with a card's Commands().
 */
#pragma once
// Shared pieces of the driver's rig suites: a fixture with a driver over the real PC/SC object, a
// clock the test moves, and the exact command APDUs the driver is expected to send.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cert/x509.hpp"
#include "idcard/scard_drive.hpp"
#include "pcsc/scard.hpp"
#include "rigs/pcsc/rig_fixture.hpp"

namespace tavro::idcard::testing {

using rig::Bytes;
using rig::HexBytes;

class DriveRigTest : public rig::PcscRigTest {
  protected:
    void SetUp() override {
        rig::PcscRigTest::SetUp();
        // When the base setup skipped the test, no driver is built, so Drive() is only usable
        // after a non-skipped SetUp.
        if (IsSkipped()) return;
        drive_ = std::make_unique<SCardDrive>(NewDrive());
    }
    SCardDrive NewDrive() {
        // The clock lambda captures this and reads now_ on every call, so a driver from NewDrive
        // sees each Advance and must not outlive the fixture.
        return NewSCardDrive(std::make_shared<pcsc::SCard>(), [this] { return now_.load(); });
    }
    SCardDrive& Drive() { return *drive_; }
    // Moves the driver's clock forward by s; the driver sees the new time on its next clock read.
    void Advance(std::chrono::seconds s) { now_.store(now_.load() + s); }

    static rig::CardProfile Profile(std::string_view atr = rig::kAtr20a) {
        return rig::ProfileFor(atr, rig::DefaultIdentity());
    }

  private:
    // The clock starts one hour past TimePoint's epoch and changes only through Advance.
    std::atomic<TimePoint> now_{TimePoint{} + std::chrono::hours(1)};
    std::unique_ptr<SCardDrive> drive_;
};

// Concatenates the parts in order; an empty list gives an empty vector.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// SELECT by AID: 00 A4 04 00, then Lc set to the AID length, then the AID. For example, "A0B1"
// gives 00 A4 04 00 02 A0 B1. An empty hex gives 00 A4 04 00 00, the same bytes as kSelectEmpty.
inline Bytes SelectAid(std::string_view aidHex) {
    const Bytes aid = aidHex.empty() ? Bytes{} : HexBytes(aidHex);
    return Cat({{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(aid.size())}, aid});
}
inline const Bytes kSelectEmpty = {0x00, 0xA4, 0x04, 0x00, 0x00};
inline const Bytes kGetData = {0x00, 0xCA, 0xCF, 0x7F, 0x00};
inline const Bytes kMse = {0x00, 0x22, 0x41, 0xB6, 0x06, 0x84, 0x01, 0x02, 0x80, 0x01, 0x42};
inline const Bytes kGetResponse = {0x00, 0xC0, 0x00, 0x00, 0x00};
inline const Bytes kComputeSignature = {0x00, 0x2A, 0x9E, 0x9A, 0x00};

// VERIFY with P2 = ref, Lc = secret length and the secret's characters as data. For example, ref
// 0x81 and "1234" give 00 20 00 81 04 31 32 33 34.
inline Bytes Verify(std::uint8_t ref, std::string_view secret) {
    return Cat({{0x00, 0x20, 0x00, ref, static_cast<std::uint8_t>(secret.size())}, Text(secret)});
}
// Lc 0x22 = 34 covers the tag 90, the length 20 (32) and the 32-byte SHA-256 digest of data.
inline Bytes PsoHash(std::span<const std::uint8_t> data) {
    return Cat({{0x00, 0x2A, 0x90, 0xA0, 0x22, 0x90, 0x20}, cert::sha256(data)});
}
// The opening of Sign, ChangePin and ResetPin for a card whose AID is aidHex.
inline std::vector<Bytes> Opening(std::string_view aidHex) {
    return {kSelectEmpty, kGetData, SelectAid(aidHex)};
}
// The 15 exchanges of the certificate read.
inline std::vector<Bytes> CertRead(std::string_view aidHex) {
    std::vector<Bytes> c = {kSelectEmpty,
                            SelectAid(aidHex),
                            {0x00, 0xA4, 0x00, 0x00, 0x02, 0xDF, 0x04},
                            {0x00, 0xA4, 0x00, 0x00, 0x02, 0x04, 0x01},
                            {0x00, 0xB0, 0x00, 0x00, 0x00}};
    // The offsets step by 0xFF through 0002, 0101, 0200, 02FF, 03FE, 04FD, 05FC and 06FB. These
    // eight reads, the five opening commands and the two reads at 07FA make the 15 exchanges.
    for (unsigned off = 0x0002; off <= 0x06FB; off += 0xFF) {
        // The offset's high byte goes in P1 and its low byte in P2.
        c.push_back({0x00, 0xB0, static_cast<std::uint8_t>(off >> 8),
                     static_cast<std::uint8_t>(off), 0x00});
    }
    // The expected sequence holds the READ BINARY at 07FA twice.
    c.push_back({0x00, 0xB0, 0x07, 0xFA, 0x00});
    c.push_back({0x00, 0xB0, 0x07, 0xFA, 0x00});
    return c;
}
inline std::vector<Bytes> Join(std::initializer_list<std::vector<Bytes>> parts) {
    std::vector<Bytes> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Only Type, Step, Name, Pin and Data are set; every other field keeps its default.
inline SignatureRequest SignRequest(std::string pin, std::string data,
                                    std::string reader = "Virtual PCD 00 00") {
    SignatureRequest r;
    r.Type = kTypeIdCard;
    r.Step = kStepSign;
    r.Name = std::move(reader);
    r.Pin = std::move(pin);
    r.Data = std::move(data);
    return r;
}

// Returns null when the Response holds another alternative, so tests that dereference the result
// directly assume the call succeeded.
template <class T>
const T* ResultAs(const Response& r) {
    return std::get_if<T>(&r.Result);
}

// Standard base64 decoding for checks (throws on bad input).
Bytes Unbase64(std::string_view text);

}  // namespace tavro::idcard::testing
