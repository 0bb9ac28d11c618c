#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "config/child_process.hpp"
#include "platform/activation.hpp"
#include "platform/unique_fd.hpp"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempFolder;
using ::testing::HasSubstr;

class Counter {
  public:
    void bump() {
        std::lock_guard lock(mu_);
        ++count_;
        cv_.notify_all();
    }
    // Waits (bounded) until the count reaches n; returns the count.
    int waitFor(int n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
        return count_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return UniqueFd();
    return fd;
}

class ActivationTest : public ::testing::Test {
  protected:
    std::string runtime() const { return dir_ / "run"; }
    std::string socketPath() const { return runtime() + "/tavro-sign/instance.sock"; }

    TempFolder dir_;
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_ / "run"};
};

TEST_F(ActivationTest, SocketPathAndFolder) {
    auto path = activateSocket("tavro-sign");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, socketPath());  // missing parents are made too
    struct stat st {};
    ASSERT_EQ(::stat((runtime() + "/tavro-sign").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    {
        ScopedEnv noRuntime("XDG_RUNTIME_DIR", "");
        ScopedEnv cache("XDG_CACHE_HOME", dir_ / "cache");
        EXPECT_EQ(activateSocket("tavro-sign").value_or(""),
                  dir_ / "cache/tavro-sign/instance.sock");
        // Without either, a folder of this user's own in the temporary folder, never the shared
        // folder itself.
        ScopedEnv noCache("XDG_CACHE_HOME", std::nullopt);
        ScopedEnv noHome("HOME", std::nullopt);
        ScopedEnv tmp("TMPDIR", dir_ / "tmp");
        EXPECT_EQ(activateSocket("tavro-sign").value_or(""),
                  dir_ / ("tmp/tavro-sign-" + std::to_string(::geteuid()) + "/instance.sock"));
    }
    // A path the kernel would cut short names another socket: refused.
    ScopedEnv deep("XDG_RUNTIME_DIR", dir_ / std::string(100, 'd'));
    auto listener = ListenActivate("tavro-sign", [] {});
    ASSERT_FALSE(listener);
    EXPECT_THAT(listener.error(), HasSubstr("is longer than 107 bytes"));
    EXPECT_FALSE(SignalActivate("tavro-sign"));
}

TEST_F(ActivationTest, OneCallPerConnection) {
    Counter calls;
    auto listener = ListenActivate("tavro-sign", [&] { calls.bump(); });
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(listener->Path(), socketPath());
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(SignalActivate("tavro-sign"));
        EXPECT_EQ(calls.waitFor(i), i);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.waitFor(3, 0ms), 3);
}

TEST_F(ActivationTest, DataIsNeverRead) {
    Counter calls;
    auto listener = ListenActivate("tavro-sign", [&] { calls.bump(); });
    ASSERT_TRUE(listener) << listener.error();

    UniqueFd fd = connectTo(socketPath());
    ASSERT_TRUE(fd);
    const ssize_t sent = ::send(fd.get(), "show me", 7, MSG_NOSIGNAL);
    ASSERT_EQ(calls.waitFor(1), 1);
    // Closing a UNIX stream socket with unread data resets the peer; a reader that had read
    // the data would give a plain end of stream (0) instead.
    char buf[8];
    const ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
    const int err = errno;
    if (sent < 0) {
        EXPECT_EQ(errno, EPIPE);
    } else {
        EXPECT_EQ(got, -1);
        EXPECT_EQ(err, ECONNRESET);
    }
}

TEST_F(ActivationTest, StaleFilesDoNotStopTheListener) {
    std::filesystem::create_directories(runtime() + "/tavro-sign");
    {
        // A socket bound and closed, as a killed instance leaves it.
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socketPath().c_str(), socketPath().size());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ASSERT_TRUE(std::filesystem::is_socket(socketPath()));
    auto refused = SignalActivate("tavro-sign");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "dial unix " + socketPath() + ": connect: Connection refused");

    for (int round = 0; round < 2; ++round) {
        Counter calls;
        auto listener = ListenActivate("tavro-sign", [&] { calls.bump(); });
        ASSERT_TRUE(listener) << listener.error();
        ASSERT_TRUE(SignalActivate("tavro-sign"));
        EXPECT_EQ(calls.waitFor(1), 1);
        // Stopping closes the socket but leaves the file for the next listener to remove.
        listener->Stop();
        EXPECT_TRUE(std::filesystem::is_socket(socketPath()));
        EXPECT_FALSE(SignalActivate("tavro-sign"));
    }
}

TEST_F(ActivationTest, SlowCallbackQueuesConnections) {
    Counter calls;
    std::mutex gate;
    std::unique_lock hold(gate);
    auto listener = ListenActivate("tavro-sign", [&] {
        std::lock_guard wait(gate);
        calls.bump();
    });
    ASSERT_TRUE(listener) << listener.error();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(SignalActivate("tavro-sign"));
    hold.unlock();
    EXPECT_EQ(calls.waitFor(5), 5);
}

TEST_F(ActivationTest, ThrowingCallbackKeepsTheLoop) {
    Counter calls;
    auto listener = ListenActivate("tavro-sign", [&] {
        calls.bump();
        throw std::runtime_error("window gone");
    });
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_TRUE(SignalActivate("tavro-sign"));
    ASSERT_TRUE(SignalActivate("tavro-sign"));
    EXPECT_EQ(calls.waitFor(2), 2);
}

}  // namespace
}  // namespace tavro::platform
