// The background pool at process exit: a job that used OpenSSL leaves nothing of it behind when
// it is still finishing as the program ends, and its thread ends only after OpenSSL has ended, as
// threads of a loaded machine may.
//
// The job is held there on purpose, and what its thread still held is then lost for good:
// LeakSanitizer reports it as the program ends, so a fault shows as this program's failing exit.

#include <dirent.h>
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "ui/thread_pools.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

std::atomic<bool> exitBegun{false};
std::atomic<bool> openSslEnded{false};
std::atomic<int> threadsInExit{0};

void waitFor(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

// Keeps a pool thread in its exit until OpenSSL has ended.
struct HeldExit {
    HeldExit() { ++threadsInExit; }
    ~HeldExit() {
        waitFor(openSslEnded);
        --threadsInExit;
    }
};

int threadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(d);
    }
    return n;
}

// The random generators of the calling thread, and an error in its queue from a failed decryption.
// True when both are there.
bool useOpenSsl() {
    std::array<unsigned char, 32> bytes{};
    const bool random = RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::array<unsigned char, 32> key{};
    const std::array<unsigned char, 16> iv{}, block{1, 2, 3};
    std::array<unsigned char, 32> out{};
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_DecryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
    const bool failed = EVP_DecryptFinal_ex(ctx, out.data() + n, &n) != 1 && ERR_peek_error() != 0;
    EVP_CIPHER_CTX_free(ctx);
    return random && failed;
}

// The last exit handler: registered before any other, it runs after the pool's destructor and
// after OpenSSL's exit handler.
void afterPoolAndOpenSsl() {
    if (threadsInExit != 1) {
        std::fprintf(stderr, "the job's thread was not in its exit after the pool had ended\n");
        std::_Exit(1);
    }
    // Already done by OpenSSL's own handler, unless OpenSSL had started before main.
    OPENSSL_cleanup();
    openSslEnded = true;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (threadCount() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (threadCount() > 1) {
        std::fprintf(stderr, "the job's thread did not end\n");
        std::_Exit(1);
    }
}

TEST(BackgroundPoolExitTest, JobThatUsedOpenSslLeavesNothingOfItAtExit) {
    auto used = std::make_shared<std::promise<bool>>();
    tavro::ui::RunInBackground([used] {
        // The process's first user of OpenSSL; it goes on once exit has begun, and its thread
        // ends after OpenSSL has ended.
        std::atexit([] { exitBegun = true; });
        thread_local HeldExit held;
        (void)held;
        used->set_value(useOpenSsl());
        waitFor(exitBegun);
    });
    auto result = used->get_future();
    ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(result.get()) << "the job was to make random bytes and fail a decryption";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::atexit(afterPoolAndOpenSsl);
    return RUN_ALL_TESTS();
}
