/*
 * Starts Xvfb as a child process with posix_spawnp and lets it pick a free display number, which
 * it reports over a pipe. The constructor waits up to 20 seconds for that number. The child is
 * stopped with SIGTERM, then SIGKILL if needed. Kill sets pid_ to -1, so the destructor does not
 * signal a reaped process.
 */
#include "rigs/xvfb/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Passed to the child so Xvfb inherits this process's environment.
extern char** environ;

namespace tavro::rig {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives the server 2 s to exit on SIGTERM, checking every 5 ms, then sends SIGKILL and waits,
// retrying on EINTR, so the child is reaped.
void terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 2s;
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}
}  // namespace

Xvfb::Xvfb() {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of other children; dup2 in the child makes a copy without
    // the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed for Xvfb");
    // The write end moves to a fixed number in the child, without close-on-exec.
    constexpr int kChildFd = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    // -noreset: by default the server resets whenever its last client leaves, and a client
    // that connects during the reset (a test's window poll has just ended) is dropped.
    std::vector<std::string> args{"Xvfb",     "-displayfd", std::to_string(kChildFd),
                                  "-noreset", "-nolisten",  "tcp",
                                  "-screen",  "0",          "640x480x24"};
    std::vector<char*> argvX;
    for (auto& a : args) argvX.push_back(a.data());
    argvX.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argvX.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(rc));
    }
    // The server writes its display number and a newline once it accepts clients.
    std::string number;
    const auto deadline = Clock::now() + 20s;
    // Reads until a newline arrives, polling with the time left. A timeout, an error or EOF breaks
    // out. For example, "5\n" gives display ":5".
    while (number.empty() || number.back() != '\n') {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        // The child may still be running without having reported a display, so it is stopped
        // before the throw.
        terminate(pid_);
        throw std::runtime_error("Xvfb did not report a display");
    }
    number.pop_back();
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) terminate(pid_);
}

void Xvfb::Kill() {
    // A second call, or a call after the destructor's terminate, does nothing, because pid_ is
    // already -1.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace tavro::rig
