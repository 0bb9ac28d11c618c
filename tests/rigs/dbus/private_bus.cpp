/*
 * Runs a dbus-daemon child with a generated configuration in a fresh temp folder and manages its
 * life. The constructor writes bus.conf and calls Start. Start spawns the daemon with its output
 * sent to a log, then polls until the socket accepts a connection or the child exits. Stop sends
 * SIGTERM, then SIGKILL, and reaps the child. The destructor stops the daemon and deletes the
 * folder; because the folder fixes the address, a Stop followed by Start reuses it.
 */
#include "rigs/dbus/private_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tavro::rig {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Readiness is judged by a real connect, because the socket file can exist before the daemon
// accepts on it; the path is cut to fit sun_path.
bool socketAccepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// SIGTERM, SIGKILL when it is still there after two seconds, then reap.
void terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    // The blocking wait is retried on EINTR so the killed child is always reaped and never left a
    // zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the XXXXXX with a unique suffix in
// place.
PrivateBus::PrivateBus() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavro-dbus-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for the D-Bus rig");
    dir_ = tmpl;
    socket_ = dir_ + "/bus";
    address_ = "unix:path=" + socket_;
    std::ofstream conf(dir_ + "/bus.conf");
    // The policy lets any client send anywhere, eavesdrop and own any name, so test services can
    // take well-known names on this bus.
    conf << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
         << socket_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    conf.close();
    Start();
}

PrivateBus::~PrivateBus() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void PrivateBus::Start() {
    // Start does nothing while a daemon runs; a socket file left by an earlier daemon is removed
    // so the new one can bind the same path.
    if (pid_ > 0) return;
    std::error_code ec;
    fs::remove(socket_, ec);
    const std::string log = dir_ + "/dbus-daemon.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin comes from /dev/null and stderr joins stdout in the log, so thrown errors carry all of
    // the daemon's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string configArg = "--config-file=" + dir_ + "/bus.conf";
    std::vector<std::string> args{"dbus-daemon", configArg, "--nofork", "--nopidfile",
                                  "--nosyslog"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an errno value rather than setting errno.
    const int rc = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start dbus-daemon: ") + std::strerror(rc));
    pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A child that exits during start is reaped here and pid_ is cleared, so Stop never
        // signals a reused pid.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("dbus-daemon ended at start:\n" + readFile(log));
        }
        if (socketAccepts(socket_)) return;
        std::this_thread::sleep_for(10ms);
    }
    // On timeout the daemon is ended before throwing, so no orphan outlives the rig.
    Stop();
    throw std::runtime_error("dbus-daemon did not come up:\n" + readFile(log));
}

void PrivateBus::Stop() {
    if (pid_ <= 0) return;
    terminate(pid_);
    pid_ = -1;
}

void PrivateBus::ExportAddress() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace tavro::rig
