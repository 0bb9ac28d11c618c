/*
 * Runs child processes for the tests and captures their output. Child spawns a program with pipes
 * on its three standard streams and builds its environment from this process's environment with
 * the launch's changes applied. pump polls both reading ends and appends what arrives to out_ and
 * err_. The waits call pump against a steady-clock deadline. Finish closes stdin, drains both
 * streams, reaps the child (or kills it on time-out) and sets reaped_ so the destructor leaves it
 * alone. TempFolder, WriteFile, ReadFile and ScopedEnv are small file and environment helpers.
 */
#include "config/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavro::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps to zero because poll treats a negative timeout as waiting forever. A remainder under one
// millisecond truncates to 0, so poll returns at once and the caller's deadline check ends the
// loop.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Resetting to -1 makes repeated closes harmless. -1 is also how pump and the waits know a stream
// has ended.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Child::Child(const ChildLaunch& launch) {
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC keeps every pipe end out of the child except the copies dup2 puts on 0, 1 and 2.
    // As a result, the child sees end of input once the test closes in_.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
        ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());

    // The std::map lets a launch entry replace an inherited value of the same name, and nullopt
    // removes it. Inherited entries without '=' are dropped.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : launch.env) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The arguments are copied because posix_spawn takes non-const char pointers. at(0) throws on
    // an empty argv. The path is used as given, with no PATH search.
    std::vector<std::string> args = launch.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int rc =
        ::posix_spawn(&pid_, args.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent closes the child's ends whether or not the spawn worked. Otherwise its own write
    // ends would keep stdout and stderr open, and end of file would never arrive.
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    in_ = inPipe[1];
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    // On failure, every parent end is closed before throwing. pid_ may then hold no child, and the
    // destructor does not close the fds twice because closeFd has reset them.
    if (rc != 0) {
        closeFd(in_);
        closeFd(outFd_);
        closeFd(errFd_);
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
}

// A child never finished is killed and reaped here, so no zombie outlives the object.
Child::~Child() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    closeFd(in_);
    closeFd(outFd_);
    closeFd(errFd_);
}

// Waits at most timeoutMs, then reads one chunk of up to 4096 bytes from each ready stream. End of
// file, or a read error other than EINTR, closes that stream. A timeout or poll error returns with
// nothing changed.
void Child::pump(int timeoutMs) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0) return;
    if (::poll(fds, n, timeoutMs) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        const bool isOut = fds[i].fd == outFd_;
        if (got > 0) {
            (isOut ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            closeFd(isOut ? outFd_ : errFd_);
        }
    }
}

// Already-captured text matches at once, even after stdout has ended. Earlier output counts, so a
// second wait for the same text returns true immediately.
bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (out_.find(text) == std::string::npos) {
        if (outFd_ < 0 || Clock::now() >= deadline) return false;
        pump(remainingMs(deadline));
    }
    return true;
}

bool Child::WaitForCount(const std::string& text, int n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const auto count = [&] {
        int found = 0;
        // The search resumes one byte after each match, so overlapping matches count. For example,
        // "aa" in "aaa" counts 2.
        for (auto at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) {
            ++found;
        }
        return found;
    };
    while (count() < n) {
        if (outFd_ < 0 || Clock::now() >= deadline) return false;
        pump(remainingMs(deadline));
    }
    return true;
}

void Child::CloseStdin() {
    closeFd(in_);
}

void Child::CloseOutput() {
    closeFd(outFd_);
    closeFd(errFd_);
}

// Stdin is closed first so a child that reads to end of input can finish. Draining and reaping
// share one deadline, so time spent draining shortens the reap wait.
ChildResult Child::Finish(std::chrono::milliseconds timeout) {
    CloseStdin();
    const auto deadline = Clock::now() + timeout;
    ChildResult result;
    while ((outFd_ >= 0 || errFd_ >= 0) && Clock::now() < deadline) pump(remainingMs(deadline));
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        ::usleep(2000);
    }
    // Still running at the deadline: the child is killed and reaped, and exitCode stays -1. A
    // child ended by a signal also leaves -1.
    if (done == 0) {
        result.timedOut = true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    reaped_ = true;
    result.out = out_;
    result.err = err_;
    return result;
}

ChildResult RunChild(const ChildLaunch& launch, std::chrono::milliseconds timeout) {
    Child child(launch);
    return child.Finish(timeout);
}

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place and creates the
// folder with owner-only access.
TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tavro-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// Every call takes the error_code, so the destructor never throws. Each directory regains owner
// access at its entry, before the iterator descends into it. Symlinks are left alone so their
// targets outside the folder are not touched.
TempFolder::~TempFolder() {
    std::error_code ec;
    // Tests make folders read-only; give the owner access back so that everything goes.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    // The root also needs owner write access for remove_all to delete its entries.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The old value is read before the change. A set-but-empty variable is restored as empty, not
// removed.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace tavro::test
