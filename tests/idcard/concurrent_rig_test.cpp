// The driver called from several threads at once, as the device poll, the server link, the local
// API and the PIN windows do: its mutex makes the operations take turns, so the card sees whole
// operations one after the other and the one PC/SC object never holds two connections.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "idcard/drive_rig_util.hpp"
#include "util/base64.hpp"

namespace tavro::idcard::testing {
namespace {

class Concurrent : public DriveRigTest {};

// Splits the card's log into whole operations: a signature with its certificate read (23
// commands) or a certificate read alone (15). False when the log holds anything else, which is
// what two operations interleaving on the card would leave.
bool WholeOperations(const std::vector<Bytes>& log, int& signs, int& reads,
                     const std::vector<Bytes>& sign, const std::vector<Bytes>& read) {
    std::size_t p = 0;
    auto matches = [&](const std::vector<Bytes>& pattern, std::size_t skip) {
        if (p + pattern.size() > log.size()) return false;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            if (i == skip) continue;  // the digest differs per request
            if (log[p + i] != pattern[i]) return false;
        }
        return true;
    };
    while (p < log.size()) {
        if (matches(sign, 5)) {
            p += sign.size();
            ++signs;
        } else if (matches(read, SIZE_MAX)) {
            p += read.size();
            ++reads;
        } else {
            return false;
        }
    }
    return true;
}

TEST_F(Concurrent, OperationsNeverInterleaveOnTheCard) {
    auto& card = InsertCard(Profile(), 0);
    InsertCard(Profile(rig::kAtr15), 1);
    constexpr int kRounds = 6;
    std::atomic<int> failures{0};
    std::vector<std::string> messages(4);

    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the device poll
        for (int i = 0; i < kRounds; ++i) {
            auto r = Drive().ReadAll();
            if (!r || r->size() != 2) ++failures;
        }
    });
    threads.emplace_back([&] {  // signatures with the certificate
        for (int i = 0; i < kRounds; ++i) {
            SignatureRequest req =
                SignRequest("1234", util::Base64Encode("doc " + std::to_string(i)));
            req.WithCert = true;
            const Response r = Drive().Sign(req);
            if (r.Code != 200 || std::get<SignRes>(r.Result).Cert.empty()) {
                ++failures;
                messages[1] = r.Message;
            }
        }
    });
    threads.emplace_back([&] {  // reader listings
        for (int i = 0; i < kRounds; ++i) {
            const Response r = Drive().GetList();
            if (r.Code != 200) {
                ++failures;
                messages[2] = r.Message;
            }
        }
    });
    threads.emplace_back([&] {  // certificate reads of the local API
        SignatureRequest req;
        req.Type = kTypeIdCard;
        req.Name = rig::PcscdRig::VpcdReader(0);
        for (int i = 0; i < kRounds; ++i) {
            const Response r = Drive().GetCert(req);
            if (r.Code != 200) {
                ++failures;
                messages[3] = r.Message;
            }
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << messages[1] << messages[2] << messages[3];

    int signs = 0, reads = 0;
    const auto sign =
        Join({Opening(rig::kAid12),
              {Verify(0x81, "12340000"), kMse, Bytes{}, kGetResponse, kComputeSignature},
              CertRead(rig::kAid12)});
    EXPECT_TRUE(WholeOperations(card.Commands(), signs, reads, sign, CertRead(rig::kAid12)));
    EXPECT_EQ(signs, kRounds);
    EXPECT_EQ(reads, kRounds + 1);  // GetCert each time, ReadAll once (then cached)
}

}  // namespace
}  // namespace tavro::idcard::testing
