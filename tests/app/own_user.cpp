// Runs a program as the root of a user namespace of its own, mapped to an unprivileged user
// outside (the caller, or an unused id when the caller is root), so that the process limit
// (RLIMIT_NPROC) applies to it and counts its own threads only; a test can then lower that limit
// with prlimit. The folder becomes that user's (with all it holds). Exits 125 when user
// namespaces cannot be had here.
//
//   tavro_own_user <folder> <program> [arguments...]
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

bool writeFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: tavro_own_user <folder> <program> [arguments...]\n", stderr);
        return 2;
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // An id far above any a system hands out, distinct per run.
    const unsigned outsideUid = uid == 0 ? 2000000000u + static_cast<unsigned>(::getpid()) : uid;
    const unsigned outsideGid = uid == 0 ? outsideUid : gid;
    const pid_t self = ::getpid();
    if (uid == 0) {
        std::error_code ec;
        bool ok = ::lchown(argv[1], outsideUid, outsideGid) == 0;
        for (auto it = std::filesystem::recursive_directory_iterator(argv[1], ec);
             ok && !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            ok = ::lchown(it->path().c_str(), outsideUid, outsideGid) == 0;
        }
        if (!ok || ec) {
            std::perror("tavro_own_user: chown");
            return 125;
        }
    }

    // Only a process outside the namespace may map an id other than its own into it.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 125;
    const pid_t mapper = ::fork();
    if (mapper < 0) return 125;
    if (mapper == 0) {
        ::close(ready[1]);
        char c;
        if (::read(ready[0], &c, 1) != 1) ::_exit(1);
        const std::string proc = "/proc/" + std::to_string(self);
        const bool ok = writeFile(proc + "/setgroups", "deny") &&
                        writeFile(proc + "/uid_map", "0 " + std::to_string(outsideUid) + " 1\n") &&
                        writeFile(proc + "/gid_map", "0 " + std::to_string(outsideGid) + " 1\n");
        ::_exit(ok ? 0 : 1);
    }
    ::close(ready[0]);
    const bool unshared = ::unshare(CLONE_NEWUSER) == 0;
    if (unshared) (void)::write(ready[1], "x", 1);
    ::close(ready[1]);
    int status = 0;
    ::waitpid(mapper, &status, 0);
    if (!unshared || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::setresgid(0, 0, 0) != 0 ||
        ::setresuid(0, 0, 0) != 0) {
        std::perror("tavro_own_user: no user namespace");
        return 125;
    }
    ::execv(argv[2], argv + 2);
    std::perror("tavro_own_user: exec");
    return 127;
}
