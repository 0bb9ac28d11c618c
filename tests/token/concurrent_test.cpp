// Many tasks on one driver at once: the device poll's listing and certificate read, signatures
// and encryptions of several connections. The driver's PKCS#11 object holds one session at a
// time, so any interleaving of two operations would fail one of them.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "token/token_rig.hpp"

namespace tavro::tokentest {
namespace {

TEST(UsbTokenDriveConcurrency, EightTasksOnOneDriver) {
    const RequestType t = kTypeTridium;
    provision({}, {t});
    UsbTokenDrive shared = NewUsbTokenDrive(rig::sharedRig().ModulePath(t), t);
    ASSERT_EQ(shared.GetList().Code, 200);
    const auto& cert = rig::sharedRig().Token(labelA(t)).certs[0];

    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    std::vector<std::string> firstFailure(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int n = 0; n < kThreads; ++n) {
            threads.emplace_back([&, n] {
                // Copies share the PKCS#11 object and the mutex, as the service's callers do.
                UsbTokenDrive d = shared;
                auto failed = [&](const std::string& what) {
                    if (failures.fetch_add(1) == 0 || firstFailure[n].empty())
                        firstFailure[n] = what;
                };
                for (int r = 0; r < kRounds; ++r) {
                    const ResponseGeneric list = d.GetListG();
                    if (list.Code != 200 || !list.Result || list.Result->size() != 2)
                        failed("GetListG: " + list.Message);
                    auto certs = d.Certs(r % 2);
                    if (!certs || certs->size() != 1)
                        failed("Certs: " + (certs ? std::string("count") : certs.error().Error()));
                    const std::string data =
                        "task " + std::to_string(n) + " round " + std::to_string(r);
                    auto sig = d.Sign(request(0, 0, b64(data)));
                    if (!sig) {
                        failed("Sign: " + sig.error().Error());
                    } else if (!rig::SoftHsmRig::Verify(cert.der, bytes(data),
                                                        unb64(sig->Signature))) {
                        failed("Sign: signature does not verify");
                    }
                    auto enc = d.Encrypt(request(0, 0, b64(data)));
                    if (!enc) {
                        failed("Encrypt: " + enc.error().Error());
                    } else {
                        auto dec = d.Decrypt(request(0, 0, enc->Data));
                        if (!dec || dec->Data != data) failed("Decrypt");
                    }
                    done.fetch_add(1);
                }
            });
        }
    }
    EXPECT_EQ(done.load(), kThreads * kRounds);
    EXPECT_EQ(failures.load(), 0);
    for (int n = 0; n < kThreads; ++n)
        EXPECT_TRUE(firstFailure[n].empty()) << "task " << n << ": " << firstFailure[n];
}

}  // namespace
}  // namespace tavro::tokentest
