/*
 * Exercises FileWriter against a private temporary folder. The fixture points every writer at
 * logs/error.log under a TempDir and hands it a ManualClock, so rotated file names can be computed
 * in advance with FileWriter::RotatedName. Tests write lines and call WaitIdle before inspecting
 * the folder, then check names, contents and permission bits with the shared helpers. They cover
 * creating the file at the first line, rotation when the size limit is crossed, pruning of old
 * backups, several rotations within one millisecond, and error reporting with retry on the next
 * line. They also cover refusal of folders another user controls and links that are never
 * followed.
 */
#include "log/file_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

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
    // Held by a shared_ptr so the function returned by fn() and the test read and move one and the
    // same time point, even across copies of the ManualClock.
    std::shared_ptr<std::atomic<system_clock::time_point>> now =
        std::make_shared<std::atomic<system_clock::time_point>>(sys_days{2025y / May / 1} + 10h +
                                                                20min + 30s + 123ms);
    // Captures the shared_ptr by value, so the returned function stays valid on its own and sees
    // every later advance.
    std::function<system_clock::time_point()> fn() const {
        return [now = now] { return now->load(); };
    }
    // Moves the shared time forward by d; each function from fn() returns the new time on its next
    // call.
    void advance(system_clock::duration d) const { now->store(now->load() + d); }
};

// Sets the umask to 022 for each test so the expected modes (0755 folder, 0600 file) do not depend
// on the caller's umask, and restores the old one afterwards.
class FileWriterTest : public ::testing::Test {
  protected:
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }

    // Every writer logs to logs/error.log under the temporary folder with the given byte limit and
    // the fixture's clock; tests that need another path or max_backups change the returned
    // options.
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

// The first writer must create nothing until a line arrives. The second writer reopens the same
// file and appends rather than truncating, and both lines fit in 1024 bytes, so no rotated file
// appears.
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

// Limit 10: the file holds 5 bytes after "aaaa\n", and the 6-byte second line would make 11. The
// old content is therefore moved to a gzip file named with the clock's time to the millisecond
// before the new line is written, and that file is also mode 0600.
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

// 5 + 5 = 10 bytes equals the limit exactly, so reaching the limit is allowed and no rotation
// happens.
TEST_F(FileWriterTest, FillingExactlyToTheLimitDoesNotRotate) {
    FileWriter w(Options(10));
    ASSERT_TRUE(w.Write("aaaa\n"));
    ASSERT_TRUE(w.Write("bbbb\n"));
    w.WaitIdle();
    EXPECT_THAT(Names(logs()), ElementsAre("error.log"));
}

// The 9 bytes found in the existing file plus the 4-byte line make 13, over the limit of 10, so
// the writer rotates what it found before writing its first line.
TEST_F(FileWriterTest, ExistingFileThatWouldOverflowIsRotatedAtOpen) {
    std::filesystem::create_directories(logs());
    { std::ofstream(logs() / "error.log") << "12345678\n"; }
    FileWriter w(Options(10));
    ASSERT_TRUE(w.Write("new\n"));
    w.WaitIdle();
    EXPECT_EQ(ReadFile(logs() / "error.log"), "new\n");
    EXPECT_EQ(ReadGzip(logs() / "error-2025-05-01T10-20-30.123.log.gz"), "12345678\n");
}

// Limit 4 with 3-byte lines: every write after the first rotates, giving 11 rotations for i = 1 to
// 11. The clock moves one second per write, so every rotated name differs.
TEST_F(FileWriterTest, EleventhRotationRemovesTheOldest) {
    FileWriter w(Options(4));
    std::vector<std::string> rotated;  // oldest first
    for (int i = 0; i <= 11; ++i) {
        // Computed with the clock as it stands when write i rotates, so rotated[i-1] is the file
        // that holds line i-1.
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

// At the first open, files named like the log's rotated names are handled by age. One older than
// thirty days is deleted, a recent uncompressed one is compressed to .gz, and one already
// compressed is kept. Names that do not parse as rotated names (no time, another stem, another
// extension) are left untouched.
TEST_F(FileWriterTest, FirstOpenPrunesFilesOlderThanThirtyDaysAndCompressesTheRest) {
    std::filesystem::create_directories(logs());
    const auto now = clock_.now->load();
    const auto name = [&](system_clock::duration age) {
        return FileWriter::RotatedName(logs() / "error.log", now - age).filename().string();
    };
    // One second beyond thirty days, just past the age at which rotated files are removed.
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

// Limit 3 with 2-byte lines rotates at every write after the first while the clock stands still,
// so four rotations share one millisecond. The test expects one rotated name a millisecond later
// than the clock's time, and with max_backups at 0 every line must still be found in some file.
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
    // Sorting the bytes of all files together makes the check independent of which file holds
    // which line: five line feeds followed by the digits 0 to 4.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, "\n\n\n\n\n01234");
    EXPECT_THAT(Names(logs()), ::testing::Contains("error-2025-05-01T10-20-30.124.log.gz"));
}

// A 10-byte line can never fit under a limit of 8, even in an empty file, so it is refused with an
// error that names both sizes.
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
    // A failed Write leaves no lasting failure: once the obstacle is gone, the next line creates
    // the folders and opens the file.
    std::filesystem::remove(dir_.path() / "blocker");
    EXPECT_TRUE(w.Write("y\n")) << "the next line opens the file once that is possible";
    EXPECT_EQ(ReadFile(dir_.path() / "blocker" / "sub" / "error.log"), "y\n");
}

// A log folder that someone else controls would let them choose where our lines go: refused, and
// nothing in it is opened, moved or removed. The next line tries again.
TEST_F(FileWriterTest, FolderOfAnotherUserOrOpenToOthersIsRefused) {
    namespace fs = std::filesystem;
    // Changing a file's owner to another uid needs root; without it, the cases marked otherUser
    // are skipped.
    const bool root = ::geteuid() == 0;
    // lchown changes the owner of a link itself, not of its target, so in the link case only the
    // link belongs to the other uid.
    const auto other = [](const fs::path& p) { return ::lchown(p.c_str(), 65534, 65534) == 0; };
    struct Case {
        const char* name;
        std::function<bool()> plant;  // makes logs() as the case has it
        bool refused;
        bool otherUser = false;
    };
    const fs::path real = dir_.path() / "real";
    const auto folder = [&](mode_t mode) {
        fs::create_directories(logs());
        return ::chmod(logs().c_str(), mode) == 0;
    };
    // Makes logs() a directory symlink to a folder the test owns, which then holds the planted
    // file.
    const auto link = [&] {
        fs::create_directories(real);
        fs::create_directory_symlink(real, logs());
        return true;
    };
    // Expected results: our folder and our link to it are accepted; a folder or link owned by
    // another uid is refused, and so is a folder writable by its group or by everyone, even with
    // the sticky bit set.
    const Case cases[] = {
        {"our folder", [&] { return folder(0700); }, false},
        {"our link to our folder", link, false},
        {"another user's folder", [&] { return folder(0755) && other(logs()); }, true, true},
        {"another user's link to our folder", [&] { return link() && other(logs()); }, true, true},
        {"group may write", [&] { return folder(0775); }, true},
        {"everyone may write, sticky like /tmp", [&] { return folder(01777); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && !root) continue;
        fs::remove_all(logs());
        fs::remove_all(real);
        ASSERT_TRUE(c.plant());
        // What another user left there: an overflowing log that a rotation would move and compress.
        const fs::path theirs = fs::canonical(logs()) / "error.log";
        { std::ofstream(theirs) << "theirs, and longer than the limit\n"; }
        FileWriter w(Options(16));
        auto r = w.Write("ours\n");
        w.WaitIdle();
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error(), HasSubstr("belongs to another user or is writable by others"));
            // Refused means nothing was touched: the overflowing file was not rotated, no gzip
            // file appeared, and its content is unchanged.
            EXPECT_THAT(Names(fs::canonical(logs())), ElementsAre("error.log"));
            EXPECT_EQ(ReadFile(theirs), "theirs, and longer than the limit\n");
        } else {
            ASSERT_TRUE(r) << r.error();
            // Accepted: the 34-byte planted file was over the limit of 16, so it was rotated away
            // and error.log now holds only our line.
            EXPECT_EQ(ReadFile(theirs), "ours\n");
        }
    }
    // Once the folder is fixed, the next line gets through.
    fs::remove_all(logs());
    ASSERT_TRUE(folder(0775));
    FileWriter w(Options(1024));
    EXPECT_FALSE(w.Write("refused\n"));
    ASSERT_EQ(::chmod(logs().c_str(), 0755), 0);
    EXPECT_TRUE(w.Write("accepted\n"));
    EXPECT_EQ(ReadFile(logs() / "error.log"), "accepted\n");
    // The skip comes last so that the cases run without root have already been checked.
    if (!root) GTEST_SKIP() << "the cases of another user's files need root";
}

// A link in the log folder never takes our lines or our compression elsewhere.
TEST_F(FileWriterTest, LinksInTheFolderAreNeverFollowed) {
    namespace fs = std::filesystem;
    // The file the links point at; it must end up exactly as planted, or absent if it never
    // existed.
    const fs::path victim = dir_.path() / "victim";
    // One day old, so the first open compresses it rather than pruning it, and the compression
    // writes to plain + ".gz", where one case plants a link.
    const std::string plain =
        FileWriter::RotatedName(logs() / "error.log", clock_.now->load() - days(1))
            .filename()
            .string();
    struct Case {
        const char* name;
        fs::path link;  // in logs(), pointing at victim
        bool victimExists;
    };
    const Case cases[] = {
        {"at the log's name", "error.log", true},
        {"at the log's name, pointing nowhere", "error.log", false},
        {"where a rotated file's compressed copy goes", plain + ".gz", true},
        {"at a rotated file's name", plain, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logs());
        fs::remove(victim);
        fs::create_directories(logs());
        if (c.victimExists) std::ofstream(victim) << "mine\n";
        // Except where the link itself takes the rotated file's name, a real rotated file is
        // planted so the first open has something to compress.
        if (c.link != plain) std::ofstream(logs() / plain) << "rotated\n";
        fs::create_symlink(victim, logs() / c.link);
        {
            FileWriter w(Options(1024));
            ASSERT_TRUE(w.Write("line\n"));
            w.WaitIdle();
        }
        // In every case the victim is neither created, changed nor removed.
        EXPECT_EQ(fs::exists(victim), c.victimExists);
        if (c.victimExists) {
            EXPECT_EQ(ReadFile(victim), "mine\n");
        }
        // error.log ends up a regular file holding our line, even where a link held that name
        // before the writer opened it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs() / "error.log")));
        EXPECT_EQ(ReadFile(logs() / "error.log"), "line\n");
        // The link is still a link wherever it now lies; nothing was made from what it points at.
        int links = 0;
        // Counting entries with is_symlink finds the link under whatever name it now has; exactly
        // one must remain.
        for (const auto& e : fs::directory_iterator(logs())) links += e.is_symlink() ? 1 : 0;
        EXPECT_EQ(links, 1);
    }
}

}  // namespace
}  // namespace tavro::log
