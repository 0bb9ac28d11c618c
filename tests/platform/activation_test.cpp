/*
 * Exercises the per-user activation socket. activateSocket picks where the socket lives,
 * ListenActivate binds it and runs a callback once per connection, and SignalActivate connects to
 * it, optionally sending display variables that DecodeDisplayEnv parses. The fixture points
 * XDG_RUNTIME_DIR into a fresh temporary folder, so the listeners and signals of different tests
 * never meet. Counter and Recorder let the test thread wait, with a bound, for callbacks that
 * arrive asynchronously. A listener has to be running before SignalActivate can succeed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/child_process.hpp"
#include "platform/activation.hpp"
#include "platform/unique_fd.hpp"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempFolder;
using ::testing::HasSubstr;

// Thread-safe tally of callback runs; bump wakes every waiter so each one rechecks its predicate
// under the lock.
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
        // The predicate form ignores spurious wakeups, and the count comes back even on timeout,
        // so a missing call fails the value check instead of hanging the test; a 0ms timeout just
        // reads the current count.
        cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
        return count_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

// Raw client that skips SignalActivate, so a test can hold a connection open without sending
// anything or send arbitrary bytes; an empty UniqueFd means connect failed.
UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // No terminator is copied: the zero-initialised addr supplies the NUL after the path.
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return UniqueFd();
    return fd;
}

class ActivationTest : public ::testing::Test {
  protected:
    // Not created here; the code under test has to make this folder and its children.
    std::string runtime() const { return dir_ / "run"; }
    std::string socketPath() const { return runtime() + "/tavro-sign/instance.sock"; }

    TempFolder dir_;
    // Declared after dir_ because members initialise in declaration order and this one reads dir_.
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_ / "run"};
};

TEST_F(ActivationTest, SocketPathAndFolder) {
    auto path = activateSocket("tavro-sign");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, socketPath());  // missing parents are made too
    struct stat st {};
    ASSERT_EQ(::stat((runtime() + "/tavro-sign").c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, so only the permission bits are compared
    // against 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    {
        // An empty XDG_RUNTIME_DIR counts as unset, so the cache folder is used next.
        ScopedEnv noRuntime("XDG_RUNTIME_DIR", "");
        ScopedEnv cache("XDG_CACHE_HOME", dir_ / "cache");
        EXPECT_EQ(activateSocket("tavro-sign").value_or(""),
                  dir_ / "cache/tavro-sign/instance.sock");
        // Without either, a folder of this user's own in the temporary folder, never the shared
        // folder itself.
        ScopedEnv noCache("XDG_CACHE_HOME", std::nullopt);
        ScopedEnv noHome("HOME", std::nullopt);
        ScopedEnv tmp("TMPDIR", dir_ / "tmp");
        // The effective uid in the folder name gives each user a distinct folder under TMPDIR.
        EXPECT_EQ(activateSocket("tavro-sign").value_or(""),
                  dir_ / ("tmp/tavro-sign-" + std::to_string(::geteuid()) + "/instance.sock"));
    }
    // A path the kernel would cut short names another socket: refused.
    ScopedEnv deep("XDG_RUNTIME_DIR", dir_ / std::string(100, 'd'));
    // The 100-byte folder plus "/tavro-sign/instance.sock" overruns sun_path, so the listener
    // refuses rather than binding a truncated path.
    auto listener = ListenActivate("tavro-sign", [] {});
    ASSERT_FALSE(listener);
    EXPECT_THAT(listener.error(), HasSubstr("is longer than 107 bytes"));
    // Connecting fails for the same over-long path.
    EXPECT_FALSE(SignalActivate("tavro-sign"));
}

TEST_F(ActivationTest, OneCallPerConnection) {
    Counter calls;
    auto listener = ListenActivate("tavro-sign", [&] { calls.bump(); });
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(listener->Path(), socketPath());
    // Each signal is awaited before the next, so the count steps 1, 2, 3 in turn.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(SignalActivate("tavro-sign"));
        EXPECT_EQ(calls.waitFor(i), i);
    }
    // The pause gives a stray duplicate callback time to land; the 0ms read that follows then
    // catches any count above 3.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.waitFor(3, 0ms), 3);
}

// The display variables of each activation, in order.
class Recorder {
  public:
    void add(const DisplayEnv& env) {
        std::lock_guard lock(mu_);
        seen_.push_back(env);
        cv_.notify_all();
    }
    // Waits (bounded) until n activations came; returns them.
    std::vector<DisplayEnv> waitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
        // Returns a copy of everything seen so far, which can hold fewer than n entries if the
        // wait timed out.
        return seen_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<DisplayEnv> seen_;
};

TEST_F(ActivationTest, EachActivationCarriesTheDisplayVariablesOfItsStart) {
    Recorder seen;
    // This overload's callback receives the variables the connecting start sent.
    auto listener = ListenActivate("tavro-sign", [&](const DisplayEnv& env) { seen.add(env); });
    ASSERT_TRUE(listener) << listener.error();
    const DisplayEnv display = {{"DISPLAY", ":5"},
                                {"XAUTHORITY", "/home/u/.Xauthority"},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}};
    ASSERT_TRUE(SignalActivate("tavro-sign", display));
    // An older build connects and closes without a word.
    ASSERT_TRUE(SignalActivate("tavro-sign"));
    {
        // A value that no message may carry stays behind; the rest goes.
        ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-1");
        // DISPLAY is one byte over kMaxDisplayValue, so CurrentDisplayEnv drops it while
        // WAYLAND_DISPLAY still goes, as the checks on got[2] show.
        ScopedEnv x("DISPLAY", std::string(kMaxDisplayValue + 1, 'x'));
        ASSERT_TRUE(SignalActivate("tavro-sign", CurrentDisplayEnv()));
    }
    // The index checks rely on the listener serving connections in the order they arrived.
    const auto got = seen.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], display);
    EXPECT_TRUE(got[1].empty());
    ASSERT_FALSE(got[2].empty());
    // A count of zero shows the over-long DISPLAY was left out entirely, not cut short.
    EXPECT_EQ(std::ranges::count_if(got[2], [](const auto& e) { return e.first == "DISPLAY"; }), 0);
    EXPECT_EQ(std::ranges::count(
                  got[2], std::pair<std::string, std::string>("WAYLAND_DISPLAY", "wayland-1")),
              1);
}

TEST_F(ActivationTest, MessagesOutsideTheirFormGiveNoVariables) {
    struct Case {
        const char* name;
        std::string message;
        std::optional<DisplayEnv> want;
    };
    // nullopt means the whole message is rejected; an empty DisplayEnv means it was valid but
    // carried nothing. Unknown names are skipped, but any malformed line, missing final line feed,
    // NUL, over-long value or repeated name rejects everything, e.g. "DISPLAY=:1" alone gives
    // nullopt.
    const Case cases[] = {
        {"empty", "", DisplayEnv{}},
        {"two variables", "DISPLAY=:1\nXDG_SESSION_TYPE=x11\n",
         DisplayEnv{{"DISPLAY", ":1"}, {"XDG_SESSION_TYPE", "x11"}}},
        {"an empty value", "WAYLAND_DISPLAY=\n", DisplayEnv{{"WAYLAND_DISPLAY", ""}}},
        {"names outside the list are passed over", "LD_PRELOAD=/tmp/x.so\nDISPLAY=:1\n",
         DisplayEnv{{"DISPLAY", ":1"}}},
        {"no line feed at the end", "DISPLAY=:1", std::nullopt},
        {"no equals sign", "show me\n", std::nullopt},
        {"no name", "=:1\n", std::nullopt},
        {"a NUL in a value", std::string("DISPLAY=:1\0x\n", 12), std::nullopt},
        {"a value at its bound", "DISPLAY=" + std::string(kMaxDisplayValue, 'x') + "\n",
         DisplayEnv{{"DISPLAY", std::string(kMaxDisplayValue, 'x')}}},
        {"a value beyond its bound", "DISPLAY=" + std::string(kMaxDisplayValue + 1, 'x') + "\n",
         std::nullopt},
        {"a name twice", "DISPLAY=:1\nDISPLAY=:2\n", std::nullopt},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case name, since all cases share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeDisplayEnv(c.message), c.want);
    }
}

// A client that connects and sends nothing, or far too much, holds the loop no longer than the
// read bound and gets the main window shown without variables; the next start is served.
TEST_F(ActivationTest, ReadingIsBoundedInSizeAndTime) {
    Recorder seen;
    auto listener = ListenActivate("tavro-sign", [&](const DisplayEnv& env) { seen.add(env); });
    ASSERT_TRUE(listener) << listener.error();

    UniqueFd silent = connectTo(socketPath());
    ASSERT_TRUE(silent);
    UniqueFd flood = connectTo(socketPath());
    ASSERT_TRUE(flood);
    // Each line is 1009 bytes, and lines are added until big exceeds kMaxActivationMessage.
    // MSG_DONTWAIT keeps the test from blocking on a full socket buffer; a partial send is enough
    // to exceed the cap.
    const std::string line = "DISPLAY=" + std::string(1000, 'x') + "\n";
    std::string big;
    while (big.size() <= kMaxActivationMessage) big += line;
    (void)::send(flood.get(), big.data(), big.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SignalActivate("tavro-sign", {{"DISPLAY", ":7"}}));
    // Three activations: the silent client after its read deadline, the flood once cut at the cap,
    // then the real signal.
    const auto got = seen.waitFor(3);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].empty());  // the silent one, at its deadline
    EXPECT_TRUE(got[1].empty());  // the flood, cut at the cap
    EXPECT_EQ(got[2], (DisplayEnv{{"DISPLAY", ":7"}}));
    // Connections are served one after another, so this bound holds only if the silent client is
    // dropped at kActivationReadTime; the extra 2s is slack.
    EXPECT_LT(took, kActivationReadTime + 2s);
}

TEST_F(ActivationTest, StaleFilesDoNotStopTheListener) {
    // The folder has to exist before bind can create the socket file in it.
    std::filesystem::create_directories(runtime() + "/tavro-sign");
    {
        // A socket bound and closed, as a killed instance leaves it.
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socketPath().c_str(), socketPath().size());
        // bind leaves a socket file behind; closing at the end of the block leaves nobody
        // listening on it.
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ASSERT_TRUE(std::filesystem::is_socket(socketPath()));
    auto refused = SignalActivate("tavro-sign");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "dial unix " + socketPath() + ": connect: Connection refused");

    // The second round starts over the file the first round's Stop left, so a listener's own
    // leftover is replaced too.
    for (int round = 0; round < 2; ++round) {
        Counter calls;
        auto listener = ListenActivate("tavro-sign", [&] { calls.bump(); });
        ASSERT_TRUE(listener) << listener.error();
        ASSERT_TRUE(SignalActivate("tavro-sign"));
        EXPECT_EQ(calls.waitFor(1), 1);
        // Stopping closes the socket but leaves the file for the next listener to remove.
        listener->Stop();
        EXPECT_TRUE(std::filesystem::is_socket(socketPath()));
        // After Stop, connecting fails even though the file is still there.
        EXPECT_FALSE(SignalActivate("tavro-sign"));
    }
}

TEST_F(ActivationTest, SlowCallbackQueuesConnections) {
    Counter calls;
    std::mutex gate;
    // The test holds the gate, so the first callback blocks; all five signals still succeed, so a
    // connection is accepted without waiting for the callback.
    std::unique_lock hold(gate);
    auto listener = ListenActivate("tavro-sign", [&] {
        std::lock_guard wait(gate);
        calls.bump();
    });
    ASSERT_TRUE(listener) << listener.error();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(SignalActivate("tavro-sign"));
    // Releasing the gate lets the queued callbacks run, all five of them.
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
    // The second call still arrives, so an exception from the callback does not end the accept
    // loop.
    EXPECT_EQ(calls.waitFor(2), 2);
}

}  // namespace
}  // namespace tavro::platform
