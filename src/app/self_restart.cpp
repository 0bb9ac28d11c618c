#include "app/self_restart.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace tavro::app {
namespace {

// The new image opens its own lock, listeners and connections; nothing of this one may stay
// open in it.
void closeOnExecAll() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The spawn's settings, released however the spawn goes.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};
struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

std::vector<std::string> RestartEnvironment(const std::vector<std::string>& current,
                                            const platform::DisplayEnv& display,
                                            std::optional<std::uint16_t> port) {
    std::vector<std::string> env;
    for (const std::string& entry : current) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        const bool replaced = std::ranges::find(platform::kDisplayVariables, name) !=
                                  platform::kDisplayVariables.end() ||
                              (port && name == "PORT");
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, value] : display) env.push_back(name + "=" + value);
    if (port) env.push_back(fmt::format("PORT={}", *port));
    return env;
}

std::string ExecSelf(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> args = argv;
    std::vector<std::string> vars = env;
    const std::vector<char*> argp = pointers(args);
    const std::vector<char*> envp = pointers(vars);
    closeOnExecAll();
    std::fflush(nullptr);
    ::execve("/proc/self/exe", argp.data(), envp.data());
    return fmt::format("exec /proc/self/exe: {}", std::strerror(errno));
}

std::expected<pid_t, std::string> SpawnSelf(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env) {
    std::vector<std::string> args = argv;
    std::vector<std::string> vars = env;
    const std::vector<char*> argp = pointers(args);
    const std::vector<char*> envp = pointers(vars);
    // Nothing of this process but its standard streams: the new one opens its own lock,
    // listeners and connections, and this one's may outlive it in a thread that cannot end.
    SpawnActions files;
    if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(&files.actions, 3); rc != 0)
        return std::unexpected(fmt::format("spawn /proc/self/exe: {}", std::strerror(rc)));
    // The calling thread has SIGINT blocked for the process's signal thread, and the process
    // ignores SIGPIPE; the new process sets both up for itself, as at any start.
    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes.attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes.attributes,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::fflush(nullptr);
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, "/proc/self/exe", &files.actions, &attributes.attributes,
                                     argp.data(), envp.data());
        rc != 0) {
        return std::unexpected(fmt::format("spawn /proc/self/exe: {}", std::strerror(rc)));
    }
    return pid;
}

}  // namespace tavro::app
