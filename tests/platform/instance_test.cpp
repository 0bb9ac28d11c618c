// Two processes: the instance lock and the hand-over of a second start to the first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "config/child_process.hpp"

namespace tavro::test {
namespace {

using ::testing::MatchesRegex;

const std::string kProbe = TAVRO_PLATFORM_PROBE;

class InstanceTest : public ::testing::Test {
  protected:
    InstanceTest() {
        for (const char* d : {"tmpA", "tmpB", "runA", "runB"}) {
            std::filesystem::create_directories(dir_ / d);
        }
    }
    ChildLaunch launch(const std::string& cmd, const std::string& tmp, const std::string& run = "runA") {
        return ChildLaunch{{kProbe, cmd},
                         {{"TMPDIR", dir_ / tmp}, {"XDG_RUNTIME_DIR", dir_ / run}},
                         ""};
    }
    TempFolder dir_;
};

TEST_F(InstanceTest, LockIsPerTemporaryFolder) {
    Child first(launch("lock", "tmpA"));
    ASSERT_TRUE(first.WaitForOutput("may-run=1 holds=1\n")) << first.out();
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / "tmpA/tavro-sign.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ChildResult second = RunChild(launch("lock", "tmpA"));
    EXPECT_EQ(second.out, "may-run=0 holds=0\n");
    ChildResult other = RunChild(launch("lock", "tmpB"));
    EXPECT_EQ(other.out, "may-run=1 holds=1\n");
    // A lock file that cannot be opened lets the instance run.
    ChildResult unopenable = RunChild(launch("lock", "missing"));
    EXPECT_EQ(unopenable.out, "may-run=1 holds=0\n");

    EXPECT_EQ(first.Finish().exitCode, 0);
    // Released when the holder exits.
    EXPECT_EQ(RunChild(launch("lock", "tmpA")).out, "may-run=1 holds=1\n");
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

    // Same lock, but no socket where the second start looks: it says so and still exits 0.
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
