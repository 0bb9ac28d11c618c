#include "log/file_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "log/log_test_util.hpp"

namespace tavro::log {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Names;
using testing::ReadFile;
using testing::ReadGzip;
using testing::TempDir;

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<system_clock::time_point>> now =
        std::make_shared<std::atomic<system_clock::time_point>>(sys_days{2025y / May / 1} + 10h +
                                                                20min + 30s + 123ms);
    std::function<system_clock::time_point()> fn() const {
        return [now = now] { return now->load(); };
    }
    void advance(system_clock::duration d) const { now->store(now->load() + d); }
};

class FileWriterTest : public ::testing::Test {
  protected:
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }

    FileWriterOptions Options(std::uint64_t max_size) const {
        FileWriterOptions o;
        o.path = dir_.path() / "logs" / "error.log";
        o.max_size = max_size;
        o.clock = clock_.fn();
        return o;
    }
    std::filesystem::path logs() const { return dir_.path() / "logs"; }

    TempDir dir_;
    ManualClock clock_;
    mode_t old_umask_ = 0;
};

TEST_F(FileWriterTest, MakesFolderAndPrivateFileAtFirstLineThenAppends) {
    {
        FileWriter w(Options(1024));
        EXPECT_FALSE(std::filesystem::exists(logs())) << "nothing is created before the first line";
        ASSERT_TRUE(w.Write("one\n"));
        w.WaitIdle();
    }
    EXPECT_EQ(testing::Mode(logs()), 0755u);
    EXPECT_EQ(testing::Mode(logs() / "error.log"), 0600u);
    {
        FileWriter w(Options(1024));
        ASSERT_TRUE(w.Write("two\n"));
    }
    EXPECT_EQ(ReadFile(logs() / "error.log"), "one\ntwo\n");
    EXPECT_THAT(Names(logs()), ElementsAre("error.log"));
}

TEST_F(FileWriterTest, LineCrossingTheLimitRotatesToCompressedTimestampedFile) {
    FileWriter w(Options(10));
    ASSERT_TRUE(w.Write("aaaa\n"));
    ASSERT_TRUE(w.Write("bbbbb\n")) << "together 11 bytes: rotates first";
    w.WaitIdle();
    EXPECT_THAT(Names(logs()), ElementsAre("error-2025-05-01T10-20-30.123.log.gz", "error.log"));
    EXPECT_EQ(ReadFile(logs() / "error.log"), "bbbbb\n");
    EXPECT_EQ(ReadGzip(logs() / "error-2025-05-01T10-20-30.123.log.gz"), "aaaa\n");
    EXPECT_EQ(testing::Mode(logs() / "error-2025-05-01T10-20-30.123.log.gz"), 0600u);
}

TEST_F(FileWriterTest, FillingExactlyToTheLimitDoesNotRotate) {
    FileWriter w(Options(10));
    ASSERT_TRUE(w.Write("aaaa\n"));
    ASSERT_TRUE(w.Write("bbbb\n"));
    w.WaitIdle();
    EXPECT_THAT(Names(logs()), ElementsAre("error.log"));
}

TEST_F(FileWriterTest, ExistingFileThatWouldOverflowIsRotatedAtOpen) {
    std::filesystem::create_directories(logs());
    { std::ofstream(logs() / "error.log") << "12345678\n"; }
    FileWriter w(Options(10));
    ASSERT_TRUE(w.Write("new\n"));
    w.WaitIdle();
    EXPECT_EQ(ReadFile(logs() / "error.log"), "new\n");
    EXPECT_EQ(ReadGzip(logs() / "error-2025-05-01T10-20-30.123.log.gz"), "12345678\n");
}

TEST_F(FileWriterTest, EleventhRotationRemovesTheOldest) {
    FileWriter w(Options(4));
    std::vector<std::string> rotated;  // oldest first
    for (int i = 0; i <= 11; ++i) {
        if (i > 0)
            rotated.push_back(FileWriter::RotatedName(logs() / "error.log", clock_.now->load())
                                  .filename()
                                  .string() +
                              ".gz");
        ASSERT_TRUE(w.Write(fmt::format("{:02}\n", i)));
        clock_.advance(1s);
    }
    w.WaitIdle();
    ASSERT_EQ(rotated.size(), 11u);
    std::vector<std::string> want(rotated.begin() + 1, rotated.end());
    want.push_back("error.log");
    EXPECT_THAT(Names(logs()), ::testing::ElementsAreArray(want));
    EXPECT_EQ(ReadGzip(logs() / rotated[1]), "01\n");
    EXPECT_EQ(ReadGzip(logs() / rotated.back()), "10\n");
    EXPECT_EQ(ReadFile(logs() / "error.log"), "11\n");
}

TEST_F(FileWriterTest, FirstOpenPrunesFilesOlderThanThirtyDaysAndCompressesTheRest) {
    std::filesystem::create_directories(logs());
    const auto now = clock_.now->load();
    const auto name = [&](system_clock::duration age) {
        return FileWriter::RotatedName(logs() / "error.log", now - age).filename().string();
    };
    const std::string too_old = name(days(30) + 1s) + ".gz";
    const std::string recent_gz = name(days(29)) + ".gz";
    const std::string recent_plain = name(days(1));
    for (const auto& f :
         {too_old, recent_gz, recent_plain, std::string("error-notatime.log"),
          std::string("other.log"), std::string("error-2020-01-01T00-00-00.000.txt")}) {
        std::ofstream(logs() / f) << "x\n";
    }
    FileWriter w(Options(1024));
    ASSERT_TRUE(w.Write("line\n"));
    w.WaitIdle();
    EXPECT_THAT(Names(logs()),
                ElementsAre("error-2020-01-01T00-00-00.000.txt", recent_gz, recent_plain + ".gz",
                            "error-notatime.log", "error.log", "other.log"));
    EXPECT_EQ(ReadGzip(logs() / (recent_plain + ".gz")), "x\n");
}

TEST_F(FileWriterTest, RotationsInOneMillisecondKeepEveryLine) {
    FileWriterOptions o = Options(3);
    o.max_backups = 0;
    FileWriter w(std::move(o));  // the clock stands still
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.Write(fmt::format("{}\n", i)));
    w.WaitIdle();
    std::string all;
    for (const auto& n : Names(logs())) {
        all += n.ends_with(".gz") ? ReadGzip(logs() / n) : ReadFile(logs() / n);
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, "\n\n\n\n\n01234");
    EXPECT_THAT(Names(logs()), ::testing::Contains("error-2025-05-01T10-20-30.124.log.gz"));
}

TEST_F(FileWriterTest, FailuresAreReportedAndRetried) {
    {
        FileWriter w(Options(8));
        auto r = w.Write("123456789\n");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "write length 10 exceeds maximum file size 8");
    }
    // A regular file where the folder should be.
    std::ofstream(dir_.path() / "blocker") << "";
    FileWriterOptions o = Options(1024);
    o.path = dir_.path() / "blocker" / "sub" / "error.log";
    FileWriter w(std::move(o));
    auto r = w.Write("x\n");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("blocker"));
    EXPECT_THAT(r.error(), HasSubstr("Not a directory"));
    std::filesystem::remove(dir_.path() / "blocker");
    EXPECT_TRUE(w.Write("y\n")) << "the next line opens the file once that is possible";
    EXPECT_EQ(ReadFile(dir_.path() / "blocker" / "sub" / "error.log"), "y\n");
}

}  // namespace
}  // namespace tavro::log
