/*
 * Tests how Dir writes the embedded files from test::SampleModules under
 * <cache>/tavro-sign/libs/linux, returning that folder or an error text. snapshot records the
 * inode, nanosecond mtime and mode of every regular file, so a test can tell rewritten files from
 * untouched ones. The fixture fixes umask at 022 for predictable modes, points XDG_CACHE_HOME at a
 * fresh folder, and restores the old umask afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "config/child_process.hpp"
#include "platform/extract.hpp"

namespace tavro::test {
// Embedded samples; each path starts with "linux/".
std::span<const platform::EmbeddedFile> SampleModules();
}

namespace tavro::platform {
namespace {

using test::ReadFile;
using test::ScopedEnv;
using test::TempFolder;
using test::WriteFile;
using ::testing::HasSubstr;

// Folder holding the files the samples were embedded from, passed in at build time.
const std::string kSamples = TAVRO_SAMPLE_DIR;

struct FileState {
    ino_t inode;
    timespec mtime;
    mode_t mode;
    // Equal only if inode, mtime to the nanosecond, and permission bits all match, so any rewrite
    // or mode change shows.
    bool operator==(const FileState& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && mode == o.mode;
    }
};

// Every regular file under the folder, by path relative to it.
std::map<std::string, FileState> snapshot(const std::string& dir) {
    std::map<std::string, FileState> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st {};
        // lstat does not follow links, and only regular files are kept, so folders and links drop
        // out of the map.
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out[std::filesystem::relative(e.path(), dir).string()] = {st.st_ino, st.st_mtim,
                                                                      st.st_mode & 07777};
        }
    }
    return out;
}

class ExtractTest : public ::testing::Test {
  protected:
    // With umask 022, the expected 0755 modes cannot be hidden by the runner's own mask.
    ExtractTest() : oldMask_(::umask(022)) { std::filesystem::create_directories(cache()); }
    ~ExtractTest() override { ::umask(oldMask_); }

    std::string cache() const { return dir_ / "cache"; }
    std::string modules() const { return cache() + "/tavro-sign/libs/linux"; }
    std::expected<std::string, std::string> extract() {
        return Dir("tavro-sign", test::SampleModules());
    }

    TempFolder dir_;
    ScopedEnv cacheEnv_{"XDG_CACHE_HOME", dir_ / "cache"};
    mode_t oldMask_;
};

TEST_F(ExtractTest, EmbedsEveryFileButTheReadme) {
    std::vector<std::string> paths;
    for (const EmbeddedFile& f : test::SampleModules()) {
        paths.emplace_back(f.path);
        // substr(6) strips the 6-character "linux/" prefix to find the source file.
        const std::string source = kSamples + "/" + std::string(f.path.substr(6));
        const std::string bytes(reinterpret_cast<const char*>(f.data), f.size);
        EXPECT_EQ(bytes, ReadFile(source)) << f.path;
    }
    // The order is checked too, and no README entry may appear.
    EXPECT_THAT(paths, ::testing::ElementsAre("linux/big.so", "linux/empty.so", "linux/ep2003.so",
                                              "linux/libeToken.so", "linux/nested/inner.so",
                                              "linux/with blank.so"));
}

TEST_F(ExtractTest, FirstRunWritesSecondRunWritesNothing) {
    auto dir = extract();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, modules());
    const auto first = snapshot(modules());
    // Matching counts show that nothing extra, such as a temporary file, was left in the folder.
    ASSERT_EQ(first.size(), test::SampleModules().size());
    for (const EmbeddedFile& f : test::SampleModules()) {
        const std::string rel(f.path.substr(6));
        EXPECT_EQ(ReadFile(modules() + "/" + rel), ReadFile(kSamples + "/" + rel)) << rel;
        EXPECT_EQ(first.at(rel).mode, 0755u) << rel;
    }
    struct stat st {};
    ASSERT_EQ(::stat(modules().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    ASSERT_TRUE(extract());
    // An identical snapshot shows the second run rewrote nothing, not even the mtime.
    EXPECT_EQ(snapshot(modules()), first);
}

TEST_F(ExtractTest, OnlyChangedFilesAreRewritten) {
    ASSERT_TRUE(extract());
    // Same length, different bytes: the check has to compare contents, not just size.
    WriteFile(modules() + "/ep2003.so", "first modulX\n");          // same size, other bytes
    WriteFile(modules() + "/nested/inner.so", "a longer inner\n");  // other size
    WriteFile(modules() + "/foreign.so", "not ours");
    ::unlink((modules() + "/empty.so").c_str());
    const auto before = snapshot(modules());

    ASSERT_TRUE(extract());
    const auto after = snapshot(modules());
    for (const auto& [rel, state] : after) {
        SCOPED_TRACE(rel);
        const bool rewritten = rel == "ep2003.so" || rel == "nested/inner.so" || rel == "empty.so";
        // empty.so has no entry in before, and at() would throw.
        if (rel != "empty.so") {
            EXPECT_EQ(state == before.at(rel), !rewritten);
        }
        if (rel != "foreign.so") {
            EXPECT_EQ(ReadFile(modules() + "/" + rel), ReadFile(kSamples + "/" + rel));
        }
    }
    EXPECT_EQ(ReadFile(modules() + "/foreign.so"), "not ours");
    // The +1 is foreign.so, which extraction leaves alone.
    EXPECT_EQ(after.size(), test::SampleModules().size() + 1);
}

TEST_F(ExtractTest, LeftoverTmpIsReplaced) {
    ASSERT_TRUE(extract());
    ::unlink((modules() + "/big.so").c_str());
    // A stale 0600 temporary file must be overwritten, end up as 0755 big.so, and not remain.
    WriteFile(modules() + "/big.so.tmp", "half a module");
    ::chmod((modules() + "/big.so.tmp").c_str(), 0600);

    ASSERT_TRUE(extract());
    EXPECT_EQ(ReadFile(modules() + "/big.so"), ReadFile(kSamples + "/big.so"));
    EXPECT_EQ(snapshot(modules()).at("big.so").mode, 0755u);
    EXPECT_FALSE(std::filesystem::exists(modules() + "/big.so.tmp"));
}

TEST_F(ExtractTest, WithoutCacheFolderUsesTheTemporaryFolder) {
    ScopedEnv noCache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv noHome("HOME", std::nullopt);
    const std::string tmp = dir_ / "tmp";
    std::filesystem::create_directories(tmp);
    ScopedEnv tmpEnv("TMPDIR", tmp);

    auto dir = extract();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, tmp + "/tavro-sign/libs/linux");
    EXPECT_EQ(ReadFile(*dir + "/ep2003.so"), "first module\n");

    // Others can write to the shared folder: modules there must sit in folders only we control.
    ASSERT_EQ(::chmod((tmp + "/tavro-sign/libs").c_str(), 0777), 0);
    auto refused = extract();
    ASSERT_FALSE(refused);
    // The check applies to the libs folder itself once it is world-writable, and its path is named
    // in the error.
    EXPECT_THAT(refused.error(), HasSubstr(tmp + "/tavro-sign/libs belongs to another user or is "
                                                 "writable by others"));
}

TEST_F(ExtractTest, AFileInPlaceOfAFolderFails) {
    WriteFile(cache() + "/tavro-sign", "a file");
    auto dir = extract();
    ASSERT_FALSE(dir);
    // A file where the tavro-sign folder belongs makes mkdir of libs fail with ENOTDIR, reported
    // with the path.
    EXPECT_EQ(dir.error(), "mkdir " + cache() + "/tavro-sign/libs: Not a directory");
}

TEST_F(ExtractTest, AFolderInTheWayFails) {
    std::filesystem::create_directories(modules() + "/ep2003.so/sub");
    auto dir = extract();
    ASSERT_FALSE(dir);
    // A folder where ep2003.so belongs makes the rename fail, and the temporary file is removed
    // afterwards.
    EXPECT_THAT(dir.error(), HasSubstr("rename " + modules() + "/ep2003.so.tmp"));
    EXPECT_FALSE(std::filesystem::exists(modules() + "/ep2003.so.tmp"));
}

}  // namespace
}  // namespace tavro::platform
