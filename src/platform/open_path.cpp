#include "platform/open_path.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/fs_util.hpp"

extern char** environ;

namespace tavro::platform {
namespace {

class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

}  // namespace

std::expected<void, std::string> OpenPath(const std::string& target) {
    SpawnSetup setup;
    // The handler may start a long-lived program (a browser): it gets none of our descriptors
    // (the instance lock among them), an empty signal mask (the agent blocks SIGINT in every
    // thread but one) and default actions for the signals we may have changed.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
    posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = "xdg-open";
    std::string argument = target;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int rc =
        ::posix_spawnp(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv, environ);
    if (rc != 0)
        return std::unexpected(fmt::format("exec: \"xdg-open\": {}", detail::ErrnoText(rc)));
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The handler runs; without a thread to spare it stays a zombie until we exit.
    }
    return {};
}

}  // namespace tavro::platform
