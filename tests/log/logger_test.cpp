/*
 * Tests the process-wide logger. The fixture sends the logger's standard output and standard error
 * to files in a TempDir through detail::SetOutputFds, and TearDown calls detail::ResetForTest so
 * the next test starts with no logger. After InitLogger has set a minimum level and a file path,
 * each Debug, Info, Warning or Error call is checked as a JSON line in the file and as a
 * tab-separated console line. Failures of the file or the console are checked by what reaches
 * standard error.
 */
#include "log/logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "log/log_test_util.hpp"

namespace tavro::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::SplitLines;
using testing::TempDir;

// Points the process log's standard output and standard error at files of the test.
class ProcessLog : public ::testing::Test {
  protected:
    // O_APPEND keeps every write at the end so reading the files between calls sees all output so
    // far.
    void SetUp() override {
        out_fd_ = ::open((dir_.path() / "stdout").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        err_fd_ = ::open((dir_.path() / "stderr").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(out_fd_, 0);
        ASSERT_GE(err_fd_, 0);
        detail::SetOutputFds(out_fd_, err_fd_);
    }
    void TearDown() override {
        // Clears any logger set by InitLogger, so a later test such as NothingIsLoggedBeforeInit
        // starts without one.
        detail::ResetForTest();
        detail::SetOutputFds(STDOUT_FILENO, STDERR_FILENO);
        ::close(out_fd_);
        ::close(err_fd_);
    }
    std::string Stdout() const { return ReadFile(dir_.path() / "stdout"); }
    std::string Stderr() const { return ReadFile(dir_.path() / "stderr"); }
    // Neither folder exists beforehand, so tests also cover the logger creating them or failing
    // when it cannot.
    std::string LogPath() const { return (dir_.path() / "new" / "folder" / "agent.log").string(); }

    // One call per level, so MinimumLevelSelectsEntries can tell which levels pass the minimum by
    // their messages.
    static void LogEveryLevel() {
        Debug("d");
        Info("i");
        Warning("w", {{"slot", 2}});
        Error("e", {{"error", "CKR_DEVICE_REMOVED"}, {"type", "1074"}});
    }

    TempDir dir_;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

TEST_F(ProcessLog, NothingIsLoggedBeforeInit) {
    LogEveryLevel();
    EXPECT_EQ(Stdout(), "");
    EXPECT_EQ(Stderr(), "");
}

TEST_F(ProcessLog, MinimumLevelSelectsEntries) {
    struct Case {
        const char* level;
        std::vector<std::string> messages;
    };
    const Case cases[] = {{"debug", {"d", "i", "w", "e"}},
                          {"info", {"i", "w", "e"}},
                          {"warning", {"w", "e"}},
                          {"error", {"e"}}};
    // Each case logs to a fresh file, but the console file is shared by all cases, so only the
    // lines added since before are counted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        TempDir logs;
        const std::string path = (logs.path() / "agent.log").string();
        const auto before = SplitLines(Stdout()).size();
        ASSERT_TRUE(InitLogger(c.level, path));
        LogEveryLevel();
        std::vector<std::string> file_msgs;
        for (const auto& line : SplitLines(ReadFile(path)))
            file_msgs.push_back(nlohmann::json::parse(line)["msg"]);
        EXPECT_EQ(file_msgs, c.messages);
        const auto console = SplitLines(Stdout());
        EXPECT_EQ(console.size() - before, c.messages.size());
        // Clears this case's logger so that the next case's InitLogger starts fresh.
        detail::ResetForTest();
    }
}

TEST_F(ProcessLog, WarningIsWrittenAsWarnInBothLines) {
    ASSERT_TRUE(InitLogger("warning", LogPath()));
    // __LINE__ + 1 is the line of the Warning call, which the caller field must name.
    const int line = __LINE__ + 1;
    Warning("slot busy", {{"error", "x"}, {"slot", 1}});
    const auto file_lines = SplitLines(ReadFile(LogPath()));
    ASSERT_EQ(file_lines.size(), 1u);
    const auto entry = nlohmann::ordered_json::parse(file_lines[0]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    // ordered_json keeps the order of keys as written: level, ts, caller and msg first, then the
    // fields in the order they were passed.
    EXPECT_THAT(keys, ElementsAre("level", "ts", "caller", "msg", "error", "slot"));
    EXPECT_EQ(entry["level"], "warn");
    EXPECT_EQ(entry["caller"], fmt::format("log/logger_test.cpp:{}", line));
    EXPECT_THAT(entry["ts"].get<std::string>(),
                ::testing::MatchesRegex(std::string(testing::kTimestampRe)));

    // The console line is time, level, caller, message and the fields as JSON, separated by tabs;
    // the doubled braces are fmt escapes, and the brackets make them literal in the regex.
    EXPECT_THAT(Stdout(), ::testing::MatchesRegex(
                              fmt::format("{}\twarn\tlog/logger_test[.]cpp:{}\tslot busy\t"
                                          R"([{{]"error": "x", "slot": 1[}}])"
                                          "\n",
                                          testing::kTimestampRe, line)));
    EXPECT_EQ(Stderr(), "");
}

TEST_F(ProcessLog, UnknownLevelLeavesTheProcessWithoutLog) {
    // Names are matched exactly in lower case, so upper case, mixed case, an empty name and
    // unknown names all fail.
    for (const char* level : {"WARNING", "trace", "", "Info"}) {
        auto r = InitLogger(level, LogPath());
        ASSERT_FALSE(r) << level;
        EXPECT_EQ(r.error(), fmt::format("unknown log level {}", level));
        LogEveryLevel();
    }
    // A failed InitLogger creates no folder and leaves no logger, so the calls after it print
    // nothing anywhere.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "new"));
    EXPECT_EQ(Stdout(), "");
    EXPECT_EQ(Stderr(), "");
}

TEST_F(ProcessLog, FailedFileWriteGoesToStderrAndConsoleStillWritten) {
    // A regular file named new stands where the log's folder must go, so every file write fails
    // with "Not a directory".
    std::ofstream(dir_.path() / "new") << "a file, not a folder";
    ASSERT_TRUE(InitLogger("info", LogPath()));
    Error("card removed", {{"reader", "R1"}});
    Info("second");
    const auto err = SplitLines(Stderr());
    // Two logged lines give two error reports, while the console still receives both entries.
    ASSERT_EQ(err.size(), 2u) << Stderr();
    EXPECT_THAT(err[0], HasSubstr("write error"));
    EXPECT_THAT(err[0], HasSubstr("Not a directory"));
    const auto out = SplitLines(Stdout());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_THAT(out[0], HasSubstr("\terror\t"));
    EXPECT_THAT(out[0], HasSubstr("\tcard removed\t{\"reader\": \"R1\"}"));
    EXPECT_THAT(out[1], HasSubstr("\tsecond"));
}

// As in the agent, SIGPIPE is ignored: a console whose reader has gone fails each write with
// EPIPE. Those lines are dropped quietly and the file log goes on.
TEST_F(ProcessLog, ConsoleWithoutReaderDropsItsLinesAndTheFileGoesOn) {
    // With SIGPIPE ignored, writes to the closed pipe return EPIPE instead of ending the test
    // process; the old handler is restored at the end.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);
    detail::SetOutputFds(pipe_fds[1], err_fd_);
    ASSERT_TRUE(InitLogger("info", LogPath()));
    Info("first");
    Error("second", {{"error", "EPIPE"}});
    // Goes to the error descriptor, which is still the test's file.
    PrintStderr("start-up line");
    std::vector<std::string> msgs;
    for (const auto& line : SplitLines(ReadFile(LogPath())))
        msgs.push_back(nlohmann::json::parse(line)["msg"]);
    EXPECT_THAT(msgs, ElementsAre("first", "second"));
    // Nothing was reported about the console: standard error holds only its own line.
    const auto err = SplitLines(Stderr());
    ASSERT_EQ(err.size(), 1u) << Stderr();
    EXPECT_THAT(err[0], HasSubstr("start-up line"));
    ::close(pipe_fds[1]);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ProcessLog, PrintStderrPutsLocalDateAndTimeFirst) {
    // The second message already ends in a line feed and still gives a single line, so PrintStderr
    // adds a line feed only when one is missing.
    PrintStderr("Fatal error reading supplied config");
    PrintStderr("already ends\n");
    const auto lines = SplitLines(Stderr());
    ASSERT_EQ(lines.size(), 2u) << Stderr();
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(fmt::format(
                              "{}Fatal error reading supplied config", testing::kStderrTimeRe)));
    EXPECT_THAT(lines[1],
                ::testing::MatchesRegex(fmt::format("{}already ends", testing::kStderrTimeRe)));
}

}  // namespace
}  // namespace tavro::log
