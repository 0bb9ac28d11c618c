#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config/child_process.hpp"
#include "platform/open_path.hpp"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::ScopedEnv;
using test::TempFolder;
using test::WriteFile;

// A stand-in xdg-open on PATH that records its pid, its argument count and its arguments, one
// per line, plus what it inherited: whether descriptor $PROBE_FD is open, its blocked signals and
// its ignored ones.
// The mask is read with builtins only: while a shell waits for a child of its own it blocks every
// signal, and the line would show that instead of what the shell inherited.
class OpenPathTest : public ::testing::Test {
  protected:
    OpenPathTest() {
        std::filesystem::create_directories(bin());
        WriteFile(bin() + "/xdg-open",
                  "#!/bin/sh\n"
                  "{ echo \"$$\"; echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                  "  if [ -e /proc/$$/fd/$PROBE_FD ]; then echo fd-open; else echo fd-closed; fi\n"
                  "  while read -r line; do case $line in SigBlk*|SigIgn*) echo \"$line\";; esac;\n"
                  "  done < /proc/$$/status; } > \"$RECORD.part\"\n"
                  "mv \"$RECORD.part\" \"$RECORD\"\n");
        ::chmod((bin() + "/xdg-open").c_str(), 0755);
    }
    std::string bin() const { return dir_ / "bin"; }
    std::string record() const { return dir_ / "record"; }

    // The recorded lines, after waiting (bounded) for the stand-in to finish.
    std::vector<std::string> waitForRecord() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(record()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        std::vector<std::string> lines;
        if (!std::filesystem::exists(record())) return lines;
        std::string text = ReadFile(record());
        std::filesystem::remove(record());
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t nl = text.find('\n', at);
            lines.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return lines;
    }

    TempFolder dir_;
    ScopedEnv path_{"PATH", bin() + ":/usr/bin:/bin"};
    ScopedEnv record_{"RECORD", record()};
};

bool reaped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A zombie still answers kill(pid, 0); only a reaped child is gone.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(OpenPathTest, TargetIsOneArgumentNeverInterpreted) {
    const std::string marker = dir_ / "pwned";
    const std::string targets[] = {
        "https://example.mn/download?a=1&b=2|x",
        "/home/u/My Documents/cert file.cer",
        "x; touch " + marker,
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "' \" \\ * ? ~ $HOME",
        "--help",
    };
    ScopedEnv noFd("PROBE_FD", "999");
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(OpenPath(target));
        const auto lines = waitForRecord();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], "1");
        EXPECT_EQ(lines[2], target);
        EXPECT_TRUE(reaped(static_cast<pid_t>(std::stoi(lines[0])))) << "child left as a zombie";
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(OpenPathTest, ChildInheritsNoDescriptorsAndNoBlockedSignals) {
    // A descriptor without close-on-exec, as another library might leave one.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    ScopedEnv probeFd("PROBE_FD", std::to_string(fd));
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    const auto opened = OpenPath("file:///x");
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(fd);
    ASSERT_TRUE(opened) << opened.error();

    const auto lines = waitForRecord();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "fd-closed");
    EXPECT_THAT(lines[4], ::testing::MatchesRegex("SigBlk:[[:space:]]*0+"));
}

// The agent ignores SIGPIPE; a program it starts must not inherit that, or its own writes to a
// closed pipe would fail where it expects to be ended.
TEST_F(OpenPathTest, ChildGetsTheDefaultActionForABrokenPipe) {
    ScopedEnv noFd("PROBE_FD", "999");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    const auto opened = OpenPath("file:///x");
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(opened) << opened.error();

    const auto lines = waitForRecord();
    ASSERT_EQ(lines.size(), 6u);
    ASSERT_THAT(lines[5], ::testing::StartsWith("SigIgn:"));
    const unsigned long long ignored = std::stoull(lines[5].substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << lines[5];
}

TEST_F(OpenPathTest, MissingOpenerIsAnError) {
    ScopedEnv path("PATH", dir_ / "nowhere");
    const auto opened = OpenPath("https://example.mn");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "exec: \"xdg-open\": No such file or directory");
}

}  // namespace
}  // namespace tavro::platform
