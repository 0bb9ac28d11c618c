#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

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
        EXPECT_EQ(LockFilePath("tavro-sign"), "/var/x/tavro-sign.lock");
    }
    for (const Env& unset : {Env(std::nullopt), Env("")}) {
        ScopedEnv tmp("TMPDIR", unset);
        EXPECT_EQ(LockFilePath("tavro-sign"), "/tmp/tavro-sign.lock");
    }
}

TEST(Folders, WorkAndResourceFolders) {
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string path = exe;
    EXPECT_EQ(GetWorkDir(), path.substr(0, path.rfind('/')));
    EXPECT_EQ(GetResourceDir(), GetWorkDir());

    const std::pair<std::string, std::string> bundles[] = {
        {"/Applications/T.app/Contents/MacOS", "/Applications/T.app/Contents/Resources"},
        {"/opt/T.app/MacOS", "/opt/T.app/MacOS"},
        {"/opt/Contents/MacOS", "/opt/Contents/MacOS"},
        {"/opt/tavro", "/opt/tavro"},
    };
    for (const auto& [work, want] : bundles) EXPECT_EQ(ResourceDirOf(work), want);
}

TEST(PlatformInfo, ReadsTheRunningSystem) {
    auto info = ReadPlatformInfo();
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->OSName, "linux");
    EXPECT_EQ(info->Kernel, "Linux");
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(info->Hostname, host);
    EXPECT_FALSE(info->Core.empty());
    EXPECT_GE(info->CPUs, 1);
}

}  // namespace
}  // namespace tavro::platform
