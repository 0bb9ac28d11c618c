/*
 * Checks that concurrent logging never splits or mixes lines, both through the global logger (file
 * plus console) and through a Logger over a rotating FileWriter. Eight threads each log 400
 * entries carrying their thread number, a sequence number and 300 bytes of a per-thread letter.
 * ExpectEveryLineOnce parses every line back and requires each (thread, seq) pair exactly once.
 * The fixture points console output at a temporary file and restores the standard descriptors
 * afterwards.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "log/log_test_util.hpp"
#include "log/logger.hpp"

namespace tavro::log {
namespace {

using testing::ReadFile;
using testing::ReadGzip;
using testing::SplitLines;
using testing::TempDir;

constexpr int kThreads = 8;
constexpr int kLines = 400;

void LogFromThreads() {
    // The jthreads join when the vector is destroyed at the function's end, so all 3200 entries
    // are logged before it returns.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Long enough that a line split across writes would show.
            const std::string padding(300, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                Info("tick", {{"thread", t}, {"seq", i}, {"pad", padding}});
        });
    }
}

// Every line parses whole and each (thread, seq) pair is there exactly once.
void ExpectEveryLineOnce(const std::vector<std::string>& json_lines) {
    std::set<std::pair<int, int>> seen;
    for (const auto& line : json_lines) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(entry.is_discarded()) << line.substr(0, 200);
        const int t = entry["thread"];
        EXPECT_EQ(entry["pad"], std::string(300, static_cast<char>('a' + t)));
        // A repeated (thread, seq) pair fails here, and a missing one fails the count of 8 × 400 =
        // 3200 below.
        EXPECT_TRUE(seen.emplace(t, entry["seq"].get<int>()).second);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

class ConcurrentLog : public ::testing::Test {
  protected:
    void SetUp() override {
        out_fd_ = ::open((dir_.path() / "stdout").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(out_fd_, 0);
        // Console output goes to a file so its lines can be read back.
        detail::SetOutputFds(out_fd_, STDERR_FILENO);
    }
    void TearDown() override {
        // The global logger is reset before the descriptors are restored.
        detail::ResetForTest();
        detail::SetOutputFds(STDOUT_FILENO, STDERR_FILENO);
        ::close(out_fd_);
    }
    TempDir dir_;
    int out_fd_ = -1;
};

TEST_F(ConcurrentLog, EightThreadsNeverMixLines) {
    const std::string path = (dir_.path() / "agent.log").string();
    ASSERT_TRUE(InitLogger("info", path));
    LogFromThreads();
    ExpectEveryLineOnce(SplitLines(ReadFile(path)));

    std::vector<std::string> console_fields;
    for (const auto& line : SplitLines(ReadFile(dir_.path() / "stdout"))) {
        // The field object follows the last tab; the encoder escapes tabs inside strings as \t, so
        // no raw tab appears inside the object.
        const auto tab = line.rfind('\t');
        ASSERT_NE(tab, std::string::npos) << line.substr(0, 200);
        console_fields.push_back(line.substr(tab + 1));
    }
    ExpectEveryLineOnce(console_fields);
}

TEST_F(ConcurrentLog, RotationUnderLoadLosesNoLine) {
    FileWriterOptions options;
    options.path = dir_.path() / "rot" / "agent.log";
    options.max_size = 16 * 1024;
    options.max_backups = 0;  // keep every rotated file so all lines can be counted
    auto file = std::make_unique<FileWriter>(std::move(options));
    FileWriter& writer = *file;
    // The Logger owns the FileWriter; writer stays a plain reference so the test can wait on it.
    auto logger = std::make_unique<Logger>(Level::Debug, std::move(file), out_fd_, STDERR_FILENO);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &logger] {
            const std::string padding(300, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                logger->Log(Level::Info, "tick", {{"thread", t}, {"seq", i}, {"pad", padding}},
                            std::source_location::current());
        });
    }
    // Clearing the vector joins every thread, and only then does the test wait for the writer
    // before reading the files.
    threads.clear();
    writer.WaitIdle();

    std::vector<std::string> lines;
    std::size_t rotated = 0;
    for (const auto& name : testing::Names(dir_.path() / "rot")) {
        const auto p = dir_.path() / "rot" / name;
        ASSERT_TRUE(name == "agent.log" || name.ends_with(".log.gz")) << name;
        if (name != "agent.log") ++rotated;
        const auto content = name.ends_with(".gz") ? ReadGzip(p) : ReadFile(p);
        // Rotated files are checked after gunzip, so the 16 KiB bound applies to the text they
        // hold.
        EXPECT_LE(content.size(), 16u * 1024) << name;
        for (auto& l : SplitLines(content)) lines.push_back(std::move(l));
    }
    // Each line carries at least 300 padding bytes, so 3200 lines are about 960 000 bytes, roughly
    // 58 files of 16 KiB, well above 10.
    EXPECT_GT(rotated, 10u);
    ExpectEveryLineOnce(lines);
}

}  // namespace
}  // namespace tavro::log
