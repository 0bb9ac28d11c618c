/*
 * Table-driven checks of folder lookup. userLogPath, UserCacheDir and TempDir read XDG variables,
 * HOME or TMPDIR with fallbacks. InstanceDir and LockFilePath pick a per-user folder and refuse
 * ones others control. GetWorkDir and ResourceDirOf derive folders from the executable's location,
 * and ReadPlatformInfo describes the running system. ScopedEnv sets a variable, or unsets it for
 * nullopt, for its scope only; cases that need another user's ownership run only as root.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "config/child_process.hpp"
#include "platform/folders.hpp"
#include "platform/platform_info.hpp"
#include "platform/single_instance.hpp"

namespace tavro::platform {
namespace {

using test::ScopedEnv;
using Env = std::optional<std::string>;

TEST(Folders, UserLogPath) {
    struct Case {
        Env home, state;
        std::string want;
    };
    // An empty XDG_STATE_HOME counts as unset; without a usable HOME the result is empty even when
    // XDG_STATE_HOME is set.
    const Case cases[] = {
        {"/h", std::nullopt, "/h/.local/state/tavro-sign/error.log"},
        {"/h", "", "/h/.local/state/tavro-sign/error.log"},
        {"/h", "/s", "/s/tavro-sign/error.log"},
        {std::nullopt, "/s", ""},  // no home folder: the caller keeps -lp's default
        {"", "/s", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        ScopedEnv home("HOME", c.home);
        ScopedEnv state("XDG_STATE_HOME", c.state);
        EXPECT_EQ(userLogPath(), c.want);
    }
}

TEST(Folders, CacheAndTemporaryFolders) {
    struct Case {
        Env cache, home;
        std::string want;  // empty: an error
    };
    // A relative XDG_CACHE_HOME is ignored like an empty one; with neither variable the call
    // returns an error.
    const Case cases[] = {
        {"/c", "/h", "/c"},
        {"", "/h", "/h/.cache"},
        {"relative", "/h", "/h/.cache"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        ScopedEnv cache("XDG_CACHE_HOME", c.cache);
        ScopedEnv home("HOME", c.home);
        auto dir = UserCacheDir();
        EXPECT_EQ(dir.value_or(""), c.want);
    }
    {
        ScopedEnv tmp("TMPDIR", "/var/x");
        EXPECT_EQ(TempDir(), "/var/x");
    }
    // TMPDIR unset and TMPDIR empty both fall back to /tmp.
    for (const Env& unset : {Env(std::nullopt), Env("")}) {
        ScopedEnv tmp("TMPDIR", unset);
        EXPECT_EQ(TempDir(), "/tmp");
    }
}

// Hands a path to another user, as a process of theirs would leave it (only root may).
bool giveAway(const std::string& path) {
    // lchown changes the owner without following a link; it fails unless run as root, so planting
    // returns false.
    return ::lchown(path.c_str(), 65534, 65534) == 0;
}

TEST(Folders, InstanceFolderIsTheUsersOwn) {
    test::TempFolder dir;
    const std::string own = "tavro-sign-" + std::to_string(::geteuid());
    struct Case {
        const char* name;
        Env runtime, cache, home;
        std::function<bool()> plant;  // what is in the way before; false: it could not be put there
        std::string want;             // relative to dir; empty: refused
        bool otherUser = false;       // needs root to set up
    };
    const bool root = ::geteuid() == 0;
    // The explicit chmod sets the exact mode, which create_directories alone would leave to the
    // umask.
    const auto mkdir = [&](const std::string& p, mode_t mode) {
        std::filesystem::create_directories(dir / p);
        return ::chmod((dir / p).c_str(), mode) == 0;
    };
    // Refused: our folder open to everyone, a link at our name, and a folder owned by another
    // user, even inside the runtime folder.
    const Case cases[] = {
        {"runtime folder", dir / "run", "", std::nullopt, [] { return true; }, "run/tavro-sign"},
        {"cache folder without runtime", "", dir / "cache", std::nullopt, [] { return true; },
         "cache/tavro-sign"},
        {"temporary folder without either", std::nullopt, std::nullopt, std::nullopt,
         [] { return true; }, "tmp/" + own},
        {"our own folder from before", std::nullopt, std::nullopt, std::nullopt,
         [&] { return mkdir("tmp/" + own, 0755); }, "tmp/" + own},
        {"another user's folder at our name", std::nullopt, std::nullopt, std::nullopt,
         [&] { return mkdir("tmp/" + own, 0777) && giveAway(dir / ("tmp/" + own)); }, "", true},
        {"our folder open to everyone", std::nullopt, std::nullopt, std::nullopt,
         [&] { return mkdir("tmp/" + own, 0777); }, ""},
        {"a link at our name", std::nullopt, std::nullopt, std::nullopt,
         [&] {
             std::filesystem::create_directories(dir / "elsewhere");
             std::filesystem::create_directory_symlink(dir / "elsewhere", dir / ("tmp/" + own));
             return true;
         },
         ""},
        {"another user's folder in the runtime folder", dir / "run", std::nullopt, std::nullopt,
         [&] { return mkdir("run/tavro-sign", 0700) && giveAway(dir / "run/tavro-sign"); }, "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share dir, so each starts from empty folders.
        for (const char* d : {"run", "cache", "tmp", "elsewhere"})
            std::filesystem::remove_all(dir / d);
        std::filesystem::create_directories(dir / "tmp");
        // Root-only cases are skipped before planting, because giveAway would fail.
        if (c.otherUser && !root) continue;
        ASSERT_TRUE(c.plant());
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        ScopedEnv cache("XDG_CACHE_HOME", c.cache);
        ScopedEnv home("HOME", c.home);
        ScopedEnv tmp("TMPDIR", dir / "tmp");
        auto got = InstanceDir();
        auto lock = LockFilePath("tavro-sign");
        if (c.want.empty()) {
            EXPECT_FALSE(got) << *got;
            EXPECT_FALSE(lock);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, dir / c.want);
            EXPECT_EQ(lock.value_or(""), dir / c.want + "/instance.lock");
            struct stat st {};
            // lstat, not stat, so a link at the path fails the S_ISDIR check.
            ASSERT_EQ(::lstat(got->c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
        // Nothing is ever made where a link points.
        if (std::filesystem::exists(dir / "elsewhere")) {
            EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
        }
    }
    // The skip comes after the loop, so the cases that need no root still ran.
    if (!root) GTEST_SKIP() << "the cases of another user's folders need root";
}

TEST(Folders, WorkAndResourceFolders) {
    char exe[4096] = {};
    // readlink writes no terminator; the zeroed buffer and the size minus one keep one.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string path = exe;
    // The work folder is the executable's folder, and on this platform the resource folder is the
    // same.
    EXPECT_EQ(GetWorkDir(), path.substr(0, path.rfind('/')));
    EXPECT_EQ(GetResourceDir(), GetWorkDir());

    const std::pair<std::string, std::string> bundles[] = {
        {"/Applications/T.app/Contents/MacOS", "/Applications/T.app/Contents/Resources"},
        {"/opt/T.app/MacOS", "/opt/T.app/MacOS"},
        {"/opt/Contents/MacOS", "/opt/Contents/MacOS"},
        {"/opt/tavro", "/opt/tavro"},
    };
    // Only a path ending in .app/Contents/MacOS maps to its Resources folder; any other shape is
    // returned unchanged.
    for (const auto& [work, want] : bundles) EXPECT_EQ(ResourceDirOf(work), want);
}

TEST(PlatformInfo, ReadsTheRunningSystem) {
    auto info = ReadPlatformInfo();
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->OSName, "linux");
    EXPECT_EQ(info->Kernel, "Linux");
    char host[256] = {};
    // The size minus one keeps the zeroed last byte as a terminator if the name is cut short.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(info->Hostname, host);
    EXPECT_FALSE(info->Core.empty());
    EXPECT_GE(info->CPUs, 1);
}

}  // namespace
}  // namespace tavro::platform
