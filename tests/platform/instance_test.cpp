// Two processes: the instance lock and the hand-over of a second start to the first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "config/child_process.hpp"
#include "platform/unique_fd.hpp"

namespace tavro::test {
namespace {

using platform::UniqueFd;
using ::testing::MatchesRegex;

const std::string kProbe = TAVRO_PLATFORM_PROBE;

class InstanceTest : public ::testing::Test {
  protected:
    InstanceTest() {
        for (const char* d : {"tmpA", "tmpB", "runA", "runB"}) {
            std::filesystem::create_directories(dir_ / d);
        }
    }
    ChildLaunch launch(const std::string& cmd, const std::string& tmp,
                       const std::string& run = "runA") {
        return ChildLaunch{
            {kProbe, cmd}, {{"TMPDIR", dir_ / tmp}, {"XDG_RUNTIME_DIR", dir_ / run}}, ""};
    }
    TempFolder dir_;
};

TEST_F(InstanceTest, LockIsPerInstanceFolder) {
    Child first(launch("lock", "tmpA"));
    ASSERT_TRUE(first.WaitForOutput("may-run=1 holds=1\n")) << first.out();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "runA/tavro-sign/instance.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tmpA/tavro-sign.lock"));

    // The temporary folder plays no part: the same user's instance is found through its own folder.
    EXPECT_EQ(RunChild(launch("lock", "tmpA")).out, "may-run=0 holds=0\n");
    EXPECT_EQ(RunChild(launch("lock", "tmpB")).out, "may-run=0 holds=0\n");
    EXPECT_EQ(RunChild(launch("lock", "tmpA", "runB")).out, "may-run=1 holds=1\n");

    EXPECT_EQ(first.Finish().exitCode, 0);
    // Released when the holder exits.
    EXPECT_EQ(RunChild(launch("lock", "tmpA")).out, "may-run=1 holds=1\n");
}

// What another user, or anyone who can write to the shared temporary folder, may have left in
// the way: the agent runs all the same, and writes nothing outside a folder of its own.
TEST_F(InstanceTest, OtherUsersFilesNeitherStopNorRedirectTheLock) {
    const std::string tmp = dir_ / "tmpA";
    const std::string own = tmp + "/tavro-sign-" + std::to_string(::geteuid());
    const std::string victim = dir_ / "victim";
    const auto giveAway = [](const std::string& p) {
        return ::lchown(p.c_str(), 65534, 65534) == 0;
    };
    // A lock at the old shared path, held by another user's process (this one stands in).
    UniqueFd held;
    struct Case {
        const char* name;
        bool runtime;                 // false: no runtime folder, no cache folder, no home
        std::function<bool()> plant;  // false: could not be set up
        std::string out;
        bool otherUser;
    };
    const Case cases[] = {
        {"another user's held lock at the shared path", true,
         [&] {
             const std::string shared = tmp + "/tavro-sign.lock";
             held.reset(::open(shared.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
             return held && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0 && giveAway(shared);
         },
         "may-run=1 holds=1\n", true},
        {"a link at the shared path", true,
         [&] { return ::symlink(victim.c_str(), (tmp + "/tavro-sign.lock").c_str()) == 0; },
         "may-run=1 holds=1\n", false},
        {"no folder but the temporary one", false, [] { return true; }, "may-run=1 holds=1\n",
         false},
        {"another user's folder at our name", false,
         [&] {
             return ::mkdir(own.c_str(), 0777) == 0 && ::chmod(own.c_str(), 0777) == 0 &&
                    giveAway(own);
         },
         "may-run=1 holds=0\n", true},
        {"a link at our name", false,
         [&] {
             std::filesystem::create_directories(victim);
             return ::symlink(victim.c_str(), own.c_str()) == 0;
         },
         "may-run=1 holds=0\n", false},
        {"a link at our lock file", false,
         [&] {
             return ::mkdir(own.c_str(), 0700) == 0 &&
                    ::symlink(victim.c_str(), (own + "/instance.lock").c_str()) == 0;
         },
         "may-run=1 holds=0\n", false},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && !root) continue;
        std::filesystem::remove_all(tmp);
        std::filesystem::remove_all(victim);
        std::filesystem::remove_all(dir_ / "runA");
        std::filesystem::create_directories(tmp);
        held.reset();
        ASSERT_TRUE(c.plant());
        ChildLaunch l = launch("lock", "tmpA");
        if (!c.runtime) {
            l.env = {{"TMPDIR", tmp},
                     {"XDG_RUNTIME_DIR", std::nullopt},
                     {"XDG_CACHE_HOME", std::nullopt},
                     {"HOME", std::nullopt}};
        }
        const ChildResult r = RunChild(l);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // Nothing was made where a link points, or in a folder that is not ours.
        EXPECT_TRUE(!std::filesystem::exists(victim) || std::filesystem::is_empty(victim));
        if (c.otherUser && !c.runtime) {
            EXPECT_TRUE(std::filesystem::is_empty(own));
        }
    }
    if (!root) GTEST_SKIP() << "the cases of another user's files need root";
}

TEST_F(InstanceTest, SecondStartRaisesTheFirst) {
    Child first(launch("instance", "tmpA"));
    ASSERT_TRUE(first.WaitForOutput("listening\n")) << first.out();

    for (int i = 1; i <= 2; ++i) {
        ChildResult second = RunChild(launch("instance", "tmpA"));
        EXPECT_EQ(second.exitCode, 0);
        EXPECT_EQ(second.out, "second\n");
        EXPECT_EQ(second.err, "");
        std::string want;
        for (int k = 0; k < i; ++k) want += "activated\n";
        EXPECT_TRUE(first.WaitForOutput("listening\n" + want)) << first.out();
    }

    // A holder of the lock that does not listen: the second start says so and still exits 0.
    Child mute(launch("lock", "tmpA", "runB"));
    ASSERT_TRUE(mute.WaitForOutput("may-run=1 holds=1\n")) << mute.out();
    ChildResult lost = RunChild(launch("instance", "tmpA", "runB"));
    EXPECT_EQ(lost.exitCode, 0);
    EXPECT_EQ(lost.out, "second\n");
    EXPECT_THAT(lost.err,
                MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} tavro-sign is already running: "
                             "dial unix .*/runB/tavro-sign/instance\\.sock: connect: No such file "
                             "or directory\n"));

    ChildResult end = first.Finish();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(end.out, "listening\nactivated\nactivated\n");
}

TEST_F(InstanceTest, KilledInstanceLeavesNothingInTheWay) {
    {
        Child first(launch("instance", "tmpA"));
        ASSERT_TRUE(first.WaitForOutput("listening\n"));
    }  // killed: lock released by the system, socket file left behind
    ASSERT_TRUE(std::filesystem::is_socket(dir_ / "runA/tavro-sign/instance.sock"));
    Child next(launch("instance", "tmpA"));
    ASSERT_TRUE(next.WaitForOutput("listening\n")) << next.out();
    EXPECT_EQ(RunChild(launch("instance", "tmpA")).out, "second\n");
    EXPECT_TRUE(next.WaitForOutput("activated\n"));
}

}  // namespace
}  // namespace tavro::test
