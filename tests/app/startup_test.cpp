// The agent as a process: start-up order, hand-over to a running instance, the log and module
// folders, the local API's port, and the orderly end on SIGINT. Each test gives the agent its
// own home, temporary, runtime, cache and state folders and a configuration file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/agent_sandbox.hpp"
#include "app/stuck_mount.hpp"
#include "config/child_process.hpp"
#include "net/ws_client.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"
#include "rigs/tls/ws_stub.hpp"
#include "rigs/xvfb/xvfb.hpp"

namespace tavro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kAgent = TAVRO_SIGN_PATH;
const std::string kEmbeddedAgent = TAVRO_SIGN_EMBEDDED_PATH;
const std::string kDenyUname = TAVRO_DENY_UNAME_PATH;
const std::string kStarted = " started";
const std::string kStamp = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Entries of a JSON-lines log file.
std::vector<nlohmann::json> readLog(const std::string& path) {
    std::vector<nlohmann::json> entries;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
}

std::vector<nlohmann::json> withMsg(const std::vector<nlohmann::json>& entries,
                                    const std::string& msg) {
    std::vector<nlohmann::json> out;
    for (const auto& e : entries) {
        if (e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
}

// A listening TCP socket on 127.0.0.1 at a port the system picked.
class TakenPort {
  public:
    TakenPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot take a port");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    int port() const { return port_; }
    int fd() const { return fd_; }

    // Whether a connection comes within the time; it is closed at once, so that the peer's
    // handshake fails instead of waiting for an answer.
    bool accepted(std::chrono::milliseconds within) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return false;
        ::close(conn);
        return true;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A listener whose every connection is reset at once (RST), as a broken account endpoint does.
class ResettingPort {
  public:
    ResettingPort() : listening_() {
        thread_ = std::thread([this] {
            for (;;) {
                const int conn = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) return;  // shut down
                const linger reset{1, 0};
                ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(conn);
            }
        });
    }
    ~ResettingPort() {
        ::shutdown(listening_.fd(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return listening_.port(); }

  private:
    TakenPort listening_;
    std::thread thread_;
};

// A WebSocket client that sends frames as given, valid or not: the upgrade, then raw frames
// (masked with a zero key, so the payload goes as it is).
class RawWs {
  public:
    explicit RawWs(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot connect");
        }
        send(
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const std::string more = readSome(5s);
            if (more.empty()) throw std::runtime_error("no upgrade reply: " + head);
            head += more;
        }
        if (head.find(" 101 ") == std::string::npos) throw std::runtime_error(head);
    }
    ~RawWs() { ::close(fd_); }
    RawWs(const RawWs&) = delete;
    RawWs& operator=(const RawWs&) = delete;

    // One final frame of the opcode with a payload under 126 bytes.
    void frame(std::uint8_t opcode, const std::string& payload) {
        std::string f;
        f += static_cast<char>(0x80 | opcode);
        f += static_cast<char>(0x80 | payload.size());
        f.append(4, '\0');
        f += payload;
        send(f);
    }

    // Reads until the peer closes or the time is up; what came.
    std::string drain(std::chrono::milliseconds within) {
        std::string all;
        for (std::string more; !(more = readSome(within)).empty();) all += more;
        return all;
    }

  private:
    void send(const std::string& data) const {
        (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
    std::string readSome(std::chrono::milliseconds within) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return {};
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    int fd_ = -1;
};

bool canConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The window tree of an X display, names and classes included (xwininfo).
std::string windowTree(const std::string& display) {
    ChildLaunch launch;
    launch.argv = {"/usr/bin/xwininfo", "-root", "-tree", "-display", display};
    return RunChild(launch, 5s).out;
}

// Polls the display's window tree until it holds the text.
bool windowAppears(const std::string& display, const std::string& text,
                   std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (windowTree(display).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(50000);
    }
    return true;
}

long long msSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Fields of /proc/PID/stat from the state (field 3) on; empty once the process is reaped.
std::vector<std::string> procStat(const std::string& path) {
    std::ifstream in(path);
    std::string stat;
    std::getline(in, stat);
    const auto end = stat.rfind(')');
    std::vector<std::string> fields;
    if (end == std::string::npos) return fields;
    std::istringstream rest(stat.substr(end + 1));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// A process's start time (field 22): its own for its whole life, across an exec.
std::string startTime(pid_t pid) {
    const auto fields = procStat("/proc/" + std::to_string(pid) + "/stat");
    return fields.size() > 19 ? fields[19] : "";
}

// Whether the process runs (it has not ended, also not as a zombie).
bool running(pid_t pid) {
    const auto fields = procStat("/proc/" + std::to_string(pid) + "/stat");
    return !fields.empty() && fields[0] != "Z";
}

// Whether a thread of the process sleeps uninterruptibly (state D).
bool hasThreadInD(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const auto fields = procStat(task.path() / "stat");
        if (!fields.empty() && fields[0] == "D") return true;
    }
    return false;
}

// The address space a process has now, held through its /proc maps file: that reads empty once
// the address space has gone, which for a process that still runs means it executed a new image.
class ImageWatch {
  public:
    explicit ImageWatch(pid_t pid)
        : fd_(::open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ImageWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    ImageWatch(const ImageWatch&) = delete;
    ImageWatch& operator=(const ImageWatch&) = delete;
    bool Replaced() const {
        char c;
        return fd_ >= 0 && ::pread(fd_, &c, 1, 0) == 0;
    }

  private:
    int fd_;
};

// The remote ports of the IPv4 TCP sockets a process holds whose local port is `port`.
std::set<int> peersOfSocketsHeld(pid_t pid, int port) {
    std::set<std::string> held;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) held.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> peers;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the header
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        const auto portOf = [](const std::string& address) {
            return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
        };
        if (held.contains(inode) && portOf(local) == port) peers.insert(portOf(remote));
    }
    return peers;
}

// A page's WebSocket on the local API, on a raw socket: every step is bounded, and how it went is
// told apart.
class Page {
  public:
    enum class Outcome { refused, cut, served, waiting };

    // Connects, upgrades and sends a type 10 request, and waits for its answer.
    explicit Page(int port, std::chrono::milliseconds within = 20s) {
        const auto start = std::chrono::steady_clock::now();
        outcome_ = open(port, start + within);
        if (outcome_ == Outcome::served) outcome_ = request(start + within);
        took_ = std::chrono::steady_clock::now() - start;
    }
    ~Page() {
        if (fd_ >= 0) ::close(fd_);
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    Outcome outcome() const { return outcome_; }
    std::chrono::steady_clock::duration took() const { return took_; }
    int localPort() const { return localPort_; }
    // Another type 10 request on the connection, and its answer.
    Outcome ask(std::chrono::milliseconds within) {
        return request(std::chrono::steady_clock::now() + within);
    }
    // Whether the agent closes the connection within the time (and sends nothing more).
    bool closedWithin(std::chrono::milliseconds within) {
        std::string none;
        return receive(none, std::chrono::steady_clock::now() + within) == Outcome::cut &&
               none.empty();
    }

  private:
    Outcome open(int port, std::chrono::steady_clock::time_point deadline) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            return Outcome::refused;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        localPort_ = ntohs(addr.sin_port);
        send(
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
        while (in_.find("\r\n\r\n") == std::string::npos) {
            if (const Outcome o = receive(in_, deadline); o != Outcome::served) return o;
        }
        if (in_.find(" 101 ") == std::string::npos) return Outcome::cut;
        in_.erase(0, in_.find("\r\n\r\n") + 4);
        return Outcome::served;
    }

    // A type 10 request in a masked frame (zero key), and its answer's frame.
    Outcome request(std::chrono::steady_clock::time_point deadline) {
        const std::string payload = R"({"token":"t","type":10})";
        std::string frame = {'\x81', static_cast<char>(0x80 | payload.size())};
        frame.append(4, '\0');
        send(frame + payload);
        for (;;) {
            if (in_.size() >= 2) {
                std::size_t head = 2;
                std::size_t size = static_cast<unsigned char>(in_[1]) & 0x7f;
                if (size == 126 && in_.size() >= 4) {
                    size = static_cast<unsigned char>(in_[2]) << 8 |
                           static_cast<unsigned char>(in_[3]);
                    head = 4;
                }
                if (size < 126 || head == 4) {
                    if (in_.size() >= head + size) {
                        const bool ok =
                            in_.substr(head, size).find("\"code\":200") != std::string::npos;
                        in_.erase(0, head + size);
                        return ok ? Outcome::served : Outcome::cut;
                    }
                }
            }
            if (const Outcome o = receive(in_, deadline); o != Outcome::served) return o;
        }
    }

    // Appends what comes next: served when something came, cut at the end of the connection,
    // waiting when the deadline passed first.
    Outcome receive(std::string& into, std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
            return Outcome::waiting;
        }
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return Outcome::cut;
        into.append(buf, static_cast<std::size_t>(n));
        return Outcome::served;
    }

    void send(const std::string& data) const {
        (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    int localPort_ = 0;
    std::string in_;
    Outcome outcome_ = Outcome::waiting;
    std::chrono::steady_clock::duration took_{};
};

class AgentTest : public ::testing::Test {
  protected:
    AgentTest() {
        MakeAgentFolders(dir_.path());
        writeConfig("port: 0\n");
    }

    void writeConfig(const std::string& yaml) { WriteFile(configPath(), yaml); }
    std::string configPath() const { return dir_ / "config.yml"; }
    std::string work() const { return dir_ / "work"; }
    std::string stateLog() const { return dir_ / "state/tavro-sign/error.log"; }

    // Everything the agent could reach of the machine points into the test's folder.
    Env baseEnv() const { return AgentSandboxEnv(dir_.path()); }

    std::unique_ptr<Child> start(std::vector<std::string> args, Env extra = {},
                                 const std::string& program = kAgent,
                                 const std::string& wrapper = "") {
        ChildLaunch launch;
        if (!wrapper.empty()) launch.argv.push_back(wrapper);
        launch.argv.insert(launch.argv.end(), {program, "-c", configPath(), "-ll", "info"});
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = baseEnv();
        for (auto& e : extra) launch.env.push_back(std::move(e));
        launch.cwd = work();
        return std::make_unique<Child>(launch);
    }

    // The port of the (last) start-up notice.
    static int noticePort(const std::string& out) {
        const std::string lead = "started: local API on ws://127.0.0.1:";
        const auto at = out.rfind(lead);
        if (at == std::string::npos) return 0;
        const auto end = out.find("/ws\n", at);
        if (end == std::string::npos) return 0;
        return std::atoi(out.substr(at + lead.size(), end - at - lead.size()).c_str());
    }

    // Waits until the running agent listens on its activation socket, which it opens after its
    // start-up notice, so that a second start finds it.
    bool activationListening() const {
        const fs::path sock = dir_ / "run/tavro-sign/instance.sock";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(sock)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ::usleep(20000);
        }
        return true;
    }

    // SIGINT, then the agent's end.
    static ChildResult interrupt(Child& agent) {
        ::kill(agent.pid(), SIGINT);
        return agent.Finish(10s);
    }

    TempFolder dir_;
};

TEST_F(AgentTest, StartsServesAndEndsInOrderOnInterrupt) {
    auto agent = start({});
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    const int port = noticePort(agent->out());
    ASSERT_GT(port, 0) << agent->out();
    EXPECT_TRUE(canConnect(port));

    // The first SIGINT starts the end; the ones right behind it land during it and must
    // neither kill the process nor change its status.
    for (int i = 0; i < 20; ++i) {
        ::kill(agent->pid(), SIGINT);
        ::usleep(200);
    }
    const ChildResult r = agent->Finish(10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(withMsg(readLog(stateLog()), "shutting down").size(), 1u);
    EXPECT_EQ(r.err, "");
}

TEST_F(AgentTest, SecondStartHandsOverToTheFirst) {
    auto first = start({});
    ASSERT_TRUE(first->WaitForOutput(kStarted)) << first->out();

    ASSERT_TRUE(activationListening());
    const ChildResult second = start({})->Finish(10s);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_THAT(second.out, Not(HasSubstr(kStarted)));
    // The first instance's activation callback.
    EXPECT_TRUE(first->WaitForOutput("\tactivate")) << first->out();

    EXPECT_EQ(interrupt(*first).exitCode, 0);
    EXPECT_EQ(withMsg(readLog(stateLog()), "activate").size(), 1u);
}

TEST_F(AgentTest, SecondStartThatCannotReachTheFirstSaysSo) {
    // Another holder of the lock, but no activation socket to connect to.
    fs::create_directories(dir_ / "run/tavro-sign");
    const std::string lockPath = dir_ / "run/tavro-sign/instance.lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    const ChildResult r = start({})->Finish(10s);
    ::close(fd);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.err, MatchesRegex(kStamp + "tavro-sign is already running: .+\n"));
    EXPECT_THAT(r.out, Not(HasSubstr(kStarted)));
    EXPECT_FALSE(fs::exists(stateLog()));
}

TEST_F(AgentTest, PortInUseLeavesTheAgentRunningWithoutItsApi) {
    TakenPort taken;
    writeConfig("port: " + std::to_string(taken.port()) + "\n");
    auto agent = start({});
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    // The notice carries the published service error.
    EXPECT_THAT(agent->out(),
                HasSubstr("started without its local API: Гарын үсгийн сервис асахгүй байна: " +
                          std::to_string(taken.port()) +
                          " порт өөр программд эзлэгдсэн байж магадгүй. Компьютераа дахин "
                          "асаагаад оролдоно уу.\n"));

    // Still running: a second start reaches it.
    ASSERT_TRUE(activationListening());
    EXPECT_EQ(start({})->Finish(10s).exitCode, 0);
    EXPECT_TRUE(agent->WaitForOutput("\tactivate")) << agent->out();

    EXPECT_EQ(interrupt(*agent).exitCode, 0);
    const auto failed = withMsg(readLog(stateLog()), "api listen failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].value("level", ""), "error");
    EXPECT_THAT(failed[0].value("error", ""), HasSubstr(std::to_string(taken.port())));
}

TEST_F(AgentTest, LogPathRules) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        Env env;
        std::string expected;  // relative to the test folder
        std::string absent;
    };
    const std::vector<Case> cases = {
        {"flag equal to its default",
         {"-lp", "./log/error.log"},
         {},
         "work/log/error.log",
         "state/tavro-sign/error.log"},
        {"state folder", {}, {}, "state/tavro-sign/error.log", "work/log/error.log"},
        {"state folder under home",
         {},
         {{"XDG_STATE_HOME", ""}},
         "home/.local/state/tavro-sign/error.log",
         "work/log/error.log"},
        {"no home",
         {},
         {{"HOME", std::nullopt}},
         "work/log/error.log",
         "state/tavro-sign/error.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "work/log");
        fs::remove_all(dir_ / "state/tavro-sign");
        fs::remove_all(dir_ / "home/.local");
        auto agent = start(c.args, c.env);
        ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
        const ChildResult end = interrupt(*agent);
        EXPECT_EQ(end.exitCode, 0) << end.err;
        EXPECT_EQ(withMsg(readLog(dir_ / c.expected), "shutting down").size(), 1u);
        EXPECT_FALSE(fs::exists(dir_ / c.absent));
    }
}

TEST_F(AgentTest, ModuleFolder) {
    const std::string cached = dir_ / "cache/tavro-sign/libs/linux";
    const std::string given = dir_ / "given";
    const std::string fallback = fs::path(kEmbeddedAgent).parent_path() / "libs/linux";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        Env env;
        std::string used;
        bool extracted;
        std::string err;  // regex of standard error
    };
    const std::vector<Case> cases = {
        {"extracted", {}, {}, cached, true, ""},
        {"-lbp given", {"-lbp", given + "/"}, {}, given + "/linux", false, ""},
        {"extraction fails",
         {},
         {{"XDG_CACHE_HOME", dir_ / "config.yml"}},
         fallback,
         false,
         kStamp + "extracting the token modules failed, loading them from " + fallback + ": .+\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "cache/tavro-sign");
        fs::remove_all(dir_ / "state/tavro-sign");
        auto agent = start(c.args, c.env, kEmbeddedAgent);
        ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
        const ChildResult r = interrupt(*agent);
        EXPECT_EQ(r.exitCode, 0);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_THAT(r.err, MatchesRegex(c.err));
        }
        EXPECT_EQ(fs::exists(cached + "/test-module.so"), c.extracted);
        if (!c.extracted) {
            EXPECT_FALSE(fs::exists(dir_ / "cache/tavro-sign"));
        }
        const auto used = withMsg(readLog(stateLog()), "token modules");
        ASSERT_EQ(used.size(), 1u);
        EXPECT_EQ(used[0].value("path", ""), c.used);
    }
}

TEST_F(AgentTest, NoticeNamesTheBoundPortAndTheApiAnswers) {
    // A port the system just handed out and nobody holds now.
    const int freePort = [] {
        TakenPort probe;
        return probe.port();
    }();
    for (const int configured : {0, freePort}) {
        SCOPED_TRACE(configured);
        writeConfig("port: " + std::to_string(configured) + "\n");
        auto agent = start({});
        ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
        const int port = noticePort(agent->out());
        if (configured != 0) {
            EXPECT_EQ(port, configured) << agent->out();
        } else {
            EXPECT_GT(port, 0) << agent->out();
        }

        // The service answers on that port: a message that is no JSON gets an error envelope.
        auto conn = net::WsConn::Dial("ws://127.0.0.1:" + std::to_string(port) + "/ws");
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE((*conn)->WriteText("not json"));
        auto reply = (*conn)->Read();
        ASSERT_TRUE(reply) << reply.error().message;
        const auto body = nlohmann::json::parse(reply->data, nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply->data;
        EXPECT_THAT(reply->data, Not(HasSubstr("200"))) << reply->data;
        (void)(*conn)->Close();

        EXPECT_EQ(interrupt(*agent).exitCode, 0);
    }
}

TEST_F(AgentTest, DesktopEndsInOrder) {
    // Its windows take 1 s to close: an interrupt during that time must change nothing.
    auto agent = start({}, {{"TAVRO_TEST_DESKTOP", "slow"}}, kEmbeddedAgent);
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    ASSERT_TRUE(agent->WaitForOutput("desktop: tray started")) << agent->out();
    // A second start raises the main window.
    ASSERT_TRUE(activationListening());
    EXPECT_EQ(start({}, {}, kEmbeddedAgent)->Finish(10s).exitCode, 0);
    ASSERT_TRUE(agent->WaitForCount("\tdesktop: main window shown\n", 2)) << agent->out();

    ::kill(agent->pid(), SIGINT);
    ASSERT_TRUE(agent->WaitForOutput("desktop: tray stopped")) << agent->out();
    ::kill(agent->pid(), SIGINT);
    const ChildResult r = agent->Finish(10s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The interface task's steps, in their order; the main window opens at start and on
    // activation.
    std::vector<std::string> steps;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        for (const char* step :
             {"desktop: main window shown", "desktop: tray started", "activate", "shutting down",
              "desktop: tray stopped", "desktop: windows closed"}) {
            if (line.ends_with(std::string("\t") + step)) steps.emplace_back(step);
        }
    }
    EXPECT_THAT(steps,
                ::testing::ElementsAre("desktop: main window shown", "desktop: tray started",
                                       "activate", "desktop: main window shown", "shutting down",
                                       "desktop: tray stopped", "desktop: windows closed"));
}

TEST_F(AgentTest, DesktopQuitEndsTheAgent) {
    auto agent = start({}, {{"TAVRO_TEST_DESKTOP", "quit"}}, kEmbeddedAgent);
    const ChildResult r = agent->Finish(10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(kStarted));
    const auto entries = readLog(stateLog());
    EXPECT_EQ(withMsg(entries, "desktop: quit chosen").size(), 1u);
    EXPECT_EQ(withMsg(entries, "shutting down").size(), 1u);
    EXPECT_EQ(withMsg(entries, "desktop: windows closed").size(), 1u);
}

TEST_F(AgentTest, OptionalTasksFollowTheConfiguration) {
    struct Case {
        std::string yaml;
        bool updates;
        bool serverLink;
    };
    const std::vector<Case> cases = {
        {"", false, false},
        {"update_url: \"\"\nclient:\n  type: 0\n", false, false},
        {"update_url: https://127.0.0.1:{feed}/feed.json\n", true, false},
        {"client:\n  type: 1\n", false, true},
        {"client:\n  type: 2\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        // Both endpoints listen whatever the case, so that a task that should not run would
        // show up as a connection.
        const TakenPort feed;
        const TakenPort link;
        std::string yaml = c.yaml;
        if (const auto at = yaml.find("{feed}"); at != std::string::npos) {
            yaml.replace(at, 6, std::to_string(feed.port()));
        }
        writeConfig("port: 0\napi_base:\n  ws: ws://127.0.0.1:" + std::to_string(link.port()) +
                    "/ws\n" + yaml);
        fs::remove_all(dir_ / "state/tavro-sign");
        auto agent = start({});
        if (c.serverLink) {
            // Start-up dials once before its notice; the read loop dials again after it.
            EXPECT_TRUE(link.accepted(10s));
            ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
            EXPECT_TRUE(link.accepted(10s));
        } else {
            ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
        }
        EXPECT_EQ(feed.accepted(c.updates ? 10s : 300ms), c.updates);
        if (!c.serverLink) {
            EXPECT_FALSE(link.accepted(0ms));
        }
        EXPECT_EQ(interrupt(*agent).exitCode, 0);
        const auto entries = readLog(stateLog());
        EXPECT_EQ(withMsg(entries, "update check").size(), c.updates ? 1u : 0u);
        EXPECT_EQ(withMsg(entries, "server link mode").size(), c.serverLink ? 1u : 0u);
    }
}

TEST_F(AgentTest, EarlyFailuresExitWithTheirStatus) {
    fs::create_directories(dir_ / "a-folder");
    WriteFile(dir_ / "broken.yml", "port: [1\n");
    WriteFile(dir_ / "word-port.yml", "port: many\n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int code;
        std::string err;  // regex of the whole standard error
        std::string wrapper = "";
    };
    const std::string fatal = "Fatal error reading supplied config\n";
    const std::vector<Case> cases = {
        {"unknown flag", {"-nope"}, 2, "flag provided but not defined: -nope\n(.|\n)*"},
        {"flag without its value", {"-ll"}, 2, "flag needs an argument: -ll\n(.|\n)*"},
        {"missing configuration", {"-c", dir_ / "missing.yml"}, 2, kStamp + ".*[^ ]" + fatal},
        {"configuration is a folder", {"-c", dir_ / "a-folder"}, 2, kStamp + ".*[^ ]" + fatal},
        {"configuration is no YAML", {"-c", dir_ / "broken.yml"}, 2, kStamp + ".*[^ ]" + fatal},
        {"value of the wrong type", {"-c", dir_ / "word-port.yml"}, 2, kStamp + ".+\n"},
        {"no platform information", {}, 1, kStamp + "uname: .+\n", kDenyUname},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "state/tavro-sign");
        const ChildResult r = start(c.args, {}, kAgent, c.wrapper)->Finish(10s);
        if (!c.wrapper.empty() && r.exitCode == 126) {
            // Seccomp filters may be refused inside some sandboxes.
            std::cerr << "note: uname cannot be made to fail here, case not run: " << r.err;
            continue;
        }
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_THAT(r.err, MatchesRegex(c.err));
        EXPECT_THAT(r.out, Not(HasSubstr(kStarted)));
        // Configuration and command-line failures come before the log exists.
        if (c.code == 2) {
            EXPECT_FALSE(fs::exists(stateLog()));
        }
    }
    // The lock of a failed start is gone with it: the next start runs.
    auto agent = start({});
    EXPECT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    EXPECT_EQ(interrupt(*agent).exitCode, 0);
}

// ---- desktop
// -------------------------------------------------------------------------------------

class Successor;

// An account stub the agent trusts (its CA through SSL_CERT_FILE) and a configuration naming it.
class DesktopAgentTest : public AgentTest {
  protected:
    DesktopAgentTest()
        : stub_(rig::HttpsStubOptions{rig::TestPki::Get().Identity(rig::TestPki::Get().leaf)}) {
        stub_.SetReply(rig::StubReply{200, R"({"code":200,"message":"ok"})", {}, {}, false});
        WriteFile(dir_ / "root.pem", rig::TestPki::Get().root.CertPem());
        writeConfig("port: 0\napi_base:\n  zorbu2: " + stub_.Url("/z") + "\n");
    }
    Env trustEnv() const { return {{"SSL_CERT_FILE", dir_ / "root.pem"}}; }

    // The shim's module copies for the agent (-lbp, the returned arguments) and their settings
    // in the environment.
    std::vector<std::string> useShim(rig::SoftHsmRig& hsm, Env& env) const {
        fs::create_directories(dir_ / "lbp");
        fs::create_directory_symlink(hsm.LibDir(), fs::path(dir_ / "lbp") / "linux");
        for (const std::string& e : hsm.Environment()) {
            const auto eq = e.find('=');
            env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
        }
        return {"-lbp", dir_ / "lbp"};
    }

    // A token `label` of type 562 whose C_Login never returns (the shim makes `mark` once a call
    // hangs there, after looking up `stat` when given), and the agent's arguments for the shim;
    // `env` gets its settings.
    std::vector<std::string> hangLogin(rig::SoftHsmRig& hsm, const std::string& label,
                                       const fs::path& mark, Env& env,
                                       const std::string& stat = "") const {
        hsm.AddToken(rig::Token(label, {rig::Cert(1)}));
        rig::ShimSettings shim = rig::SoftHsmRig::Defaults(562);
        shim.hangLogin = true;
        shim.hangMark = mark;
        shim.hangStat = stat;
        hsm.Configure(562, shim);
        return useShim(hsm, env);
    }

    // An agent's environment without a display.
    static void headless(Env& env) {
        env.insert(env.end(), {{"QT_QPA_PLATFORM", std::nullopt},
                               {"DISPLAY", std::nullopt},
                               {"WAYLAND_DISPLAY", std::nullopt}});
    }

    // A request on its own connection; the future holds the reply, or what went wrong.
    static std::future<std::string> ask(int port, std::string request) {
        return std::async(std::launch::async, [port, request]() -> std::string {
            auto conn = net::WsConn::Dial("ws://127.0.0.1:" + std::to_string(port) + "/ws");
            if (!conn) return "dial: " + conn.error().message;
            if (!(*conn)->WriteText(request)) return "write failed";
            auto answer = (*conn)->Read();
            return answer ? answer->data : "read: " + answer.error().message;
        });
    }

    // Waits for the shim's mark of a hanging call; fails when the request was answered first.
    static void waitForHang(const fs::path& mark, std::future<std::string>& reply) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(reply.wait_for(20ms), std::future_status::timeout) << reply.get();
        }
        ASSERT_TRUE(fs::exists(mark));
    }

    // A signing request without a PIN on its own connection; the future holds the reply.
    static std::future<std::string> signWithoutPin(int port) {
        return std::async(std::launch::async, [port]() -> std::string {
            auto conn = net::WsConn::Dial("ws://127.0.0.1:" + std::to_string(port) + "/ws");
            if (!conn) return "dial: " + conn.error().message;
            if (!(*conn)->WriteText(R"({"type":562,"step":2,"token":"t","data":"aGVsbG8="})")) {
                return "write failed";
            }
            auto reply = (*conn)->Read();
            if (!reply) return "read: " + reply.error().message;
            (void)(*conn)->Close();
            return reply->data;
        });
    }

    // The move of a headless agent with a thread asleep in the kernel to the display of a later
    // start, as a new process (found in the log, into `next`): within 30 s the main window is
    // on that display and the same port answers a list request, the old process runs no more
    // (its thread still in state D), and a further start finds the new one.
    void movesAsANewProcess(Child& agent, const std::vector<std::string>& args, const Env& env,
                            const rig::Xvfb& xvfb, std::unique_ptr<Successor>& next);
    // The new process ends on SIGINT; the old one once the mount lets its thread go.
    static void bothEnd(Child& agent, Successor& next, StuckMount& mount);

    rig::HttpsStub stub_;
};

constexpr const char* kStuckSigning =
    R"({"type":562,"step":2,"token":"t","pin":"1234","data":"aGVsbG8="})";

// The shim's faults go back to none at the end of a test, whatever way it ends.
struct ShimReset {
    rig::SoftHsmRig& hsm;
    ~ShimReset() { hsm.ResetShim(); }
};

// Runs at the end of the scope: a test that stops early ends its agent before the futures that
// wait on the agent's connections.
template <class F>
struct AtExit {
    F run;
    ~AtExit() { run(); }
};

// Makes this test process the reaper of its orphans while it lives: an agent that a hand-over
// started as a new process becomes this process's child once the agent that started it has
// gone, so its end can be waited for.
struct ReapsOrphans {
    ReapsOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~ReapsOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    ReapsOrphans(const ReapsOrphans&) = delete;
    ReapsOrphans& operator=(const ReapsOrphans&) = delete;
};

// The agent that a hand-over started as a process of its own, found through the log line that
// names it; killed at the end whatever way the test ends. Its standard streams are those of the
// agent that started it.
class Successor {
  public:
    // Waits for the log's "restart as a new process" line.
    Successor(const std::string& log, std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            std::vector<nlohmann::json> entries;
            try {
                entries = withMsg(readLog(log), "restart as a new process");
            } catch (const nlohmann::json::exception&) {
                // A line being written.
            }
            if (!entries.empty()) {
                pid_ = entries.front().value("pid", 0);
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) return;
            ::usleep(20000);
        }
    }
    ~Successor() {
        if (pid_ <= 0 || reaped_) return;
        ::kill(pid_, SIGKILL);
        (void)reap(2s);
    }
    Successor(const Successor&) = delete;
    Successor& operator=(const Successor&) = delete;

    pid_t pid() const { return pid_; }
    // SIGINT, then whether it has ended (exited, reaped or not) within the time.
    bool Interrupt(std::chrono::milliseconds within) const {
        ::kill(pid_, SIGINT);
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (running(pid_) && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
        return !running(pid_);
    }
    // Its exit status once it has ended and is this process's child (ReapsOrphans, and the agent
    // that started it gone); -1 when it is not within the time.
    int Reap(std::chrono::milliseconds within) { return reap(within); }

  private:
    int reap(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            ::usleep(20000);
        }
    }

    pid_t pid_ = 0;
    bool reaped_ = false;
};

void DesktopAgentTest::movesAsANewProcess(Child& agent, const std::vector<std::string>& args,
                                          const Env& env, const rig::Xvfb& xvfb,
                                          std::unique_ptr<Successor>& next) {
    const int port = noticePort(agent.out());
    const pid_t pid = agent.pid();
    Env withDisplay = env;
    withDisplay.emplace_back("DISPLAY", xvfb.Display());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(start(args, withDisplay)->Finish(10s).exitCode, 0);

    const bool moved = windowAppears(xvfb.Display(), "Тоон гарын үсэг", 30s);
    const long long movedAfter = msSince(asked);
    EXPECT_TRUE(moved) << windowTree(xvfb.Display()) << agent.out() << ReadFile(stateLog());
    EXPECT_LT(movedAfter, 30000);
    std::printf("[ figure   ] main window on the new display %lld ms after the second start\n",
                movedAfter);
    ASSERT_TRUE(agent.WaitForCount("started: local API on ws://127.0.0.1:", 2, 30s)) << agent.out();
    EXPECT_EQ(noticePort(agent.out()), port);
    Page after(port);
    EXPECT_EQ(after.outcome(), Page::Outcome::served);
    next = std::make_unique<Successor>(stateLog(), 10s);
    ASSERT_GT(next->pid(), 0) << ReadFile(stateLog());
    EXPECT_NE(next->pid(), pid);
    EXPECT_FALSE(running(pid));
    EXPECT_TRUE(hasThreadInD(pid));

    const ChildResult further = start(args, withDisplay)->Finish(10s);
    EXPECT_EQ(further.exitCode, 0) << further.err;
    EXPECT_THAT(further.out, Not(HasSubstr(kStarted)));
    EXPECT_TRUE(agent.WaitForCount("\tactivate\n", 2)) << agent.out();
}

void DesktopAgentTest::bothEnd(Child& agent, Successor& next, StuckMount& mount) {
    EXPECT_TRUE(next.Interrupt(10s));
    mount.Release();
    const ChildResult r = agent.Finish(10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(next.Reap(10s), 0);
}

TEST_F(DesktopAgentTest, WithoutADisplayTheAgentServesAndPinPromptsEndAtOnce) {
    struct Case {
        std::string name;
        Env env;
    };
    const std::vector<Case> cases = {
        {"no display",
         {{"QT_QPA_PLATFORM", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}}},
        {"stale display",
         {{"QT_QPA_PLATFORM", std::nullopt},
          {"DISPLAY", ":97"},
          {"WAYLAND_DISPLAY", std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = trustEnv();
        env.insert(env.end(), c.env.begin(), c.env.end());
        auto agent = start({}, env);
        ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
        const int port = noticePort(agent->out());
        ASSERT_GT(port, 0);

        auto reply = signWithoutPin(port);
        ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
        const auto body = nlohmann::json::parse(reply.get(), nullptr, false);
        ASSERT_TRUE(body.is_object());
        EXPECT_EQ(body.value("code", 0), 1003) << body.dump();

        const ChildResult r = interrupt(*agent);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The main window and the PIN window each ended with a window error; nothing else is
        // written there (Qt's own complaints go to the log).
        EXPECT_THAT(r.err, MatchesRegex("(" + kStamp + "Window error: no display: [^\n]+\n){2}"));
        EXPECT_FALSE(withMsg(readLog(stateLog()), "qt").empty());
    }
}

// Standard output and error on pipes whose reader has gone: every later console line fails with
// EPIPE. Each of these writes one, and the agent must go on serving.
TEST_F(DesktopAgentTest, AClosedConsoleNeverEndsTheAgent) {
    const ResettingPort resetting;
    writeConfig("port: 0\napi_base:\n  zorbu2: " + stub_.Url("/z") +
                "\n  quvo: https://127.0.0.1:" + std::to_string(resetting.port()) + "\n");
    Env env = trustEnv();
    headless(env);
    auto agent = start({}, env);
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    const int port = noticePort(agent->out());
    ASSERT_GT(port, 0);
    agent->CloseOutput();

    const auto answersTypeTen = [&] {
        auto conn = net::WsConn::Dial("ws://127.0.0.1:" + std::to_string(port) + "/ws");
        if (!conn) return "dial: " + conn.error().message;
        if (!(*conn)->WriteText(R"({"token":"t","type":10})")) return std::string("write");
        auto reply = (*conn)->Read();
        if (!reply) return "read: " + reply.error().message;
        (void)(*conn)->Close();
        return nlohmann::json::parse(reply->data, nullptr, false).value("code", 0) == 200
                   ? std::string("200")
                   : reply->data;
    };
    struct Trigger {
        const char* name;
        std::function<void()> send;
    };
    const Trigger triggers[] = {
        {"account endpoint resets the connection",
         [&] {
             auto conn = net::WsConn::Dial("ws://127.0.0.1:" + std::to_string(port) + "/ws");
             ASSERT_TRUE(conn) << conn.error().message;
             ASSERT_TRUE((*conn)->WriteText(R"({"token":"t","type":10,"app":"QUVO"})"));
             auto reply = (*conn)->Read();
             ASSERT_TRUE(reply) << reply.error().message;
             EXPECT_EQ(nlohmann::json::parse(reply->data).value("code", 0), 500) << reply->data;
         }},
        {"text frame with invalid UTF-8",
         [&] {
             RawWs ws(port);
             ws.frame(0x1, "\xff\xfe");
             (void)ws.drain(5s);
         }},
        {"close frame with code 3000",
         [&] {
             RawWs ws(port);
             ws.frame(0x8, std::string("\x0b\xb8", 2));
             (void)ws.drain(5s);
         }},
        {"PIN-less signing without a display",
         [&] {
             auto reply = signWithoutPin(port);
             ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
             EXPECT_EQ(nlohmann::json::parse(reply.get(), nullptr, false).value("code", 0), 1003);
         }},
    };
    for (const Trigger& t : triggers) {
        SCOPED_TRACE(t.name);
        t.send();
        EXPECT_EQ(answersTypeTen(), "200");
        ASSERT_EQ(::kill(agent->pid(), 0), 0) << "the agent has gone";
    }
    // The file log went on after the console had gone.
    const auto entries = readLog(stateLog());
    EXPECT_FALSE(withMsg(entries, "socket error").empty());
    const ChildResult r = interrupt(*agent);
    EXPECT_EQ(r.exitCode, 0);
}

// The X server goes away under the open main window: the agent says so in its log at the default
// level (the console may be gone with the session) and ends with status 1, and the next start
// runs normally.
TEST_F(DesktopAgentTest, ALostDisplayEndsTheAgentVisiblyAndCleanly) {
    auto xvfb = std::make_unique<rig::Xvfb>();
    Env env = trustEnv();
    env.insert(env.end(), {{"QT_QPA_PLATFORM", std::nullopt},
                           {"DISPLAY", xvfb->Display()},
                           {"WAYLAND_DISPLAY", std::nullopt}});
    auto agent = start({"-ll", "error"}, env);  // the default level
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    ASSERT_TRUE(windowAppears(xvfb->Display(), "Тоон гарын үсэг", 20s))
        << windowTree(xvfb->Display());

    xvfb->Kill();
    const auto killed = std::chrono::steady_clock::now();
    const ChildResult r = agent->Finish(5s);
    const auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    std::printf("[ figure   ] exited %lld ms after the X server ended\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    const auto lost = withMsg(readLog(stateLog()), "display lost");
    ASSERT_EQ(lost.size(), 1u) << ReadFile(stateLog());
    EXPECT_EQ(lost[0].value("level", ""), "error");
    EXPECT_THAT(lost[0].value("error", ""), HasSubstr("X11 connection broke"));

    auto next = start({}, trustEnv());
    ASSERT_TRUE(next->WaitForOutput(kStarted)) << next->out();
    EXPECT_GT(noticePort(next->out()), 0);
    EXPECT_EQ(interrupt(*next).exitCode, 0);
}

// An agent that started without a display moves to the display a later start brings: it starts
// itself again there, on the same port, and its windows open on that display.
TEST_F(DesktopAgentTest, ADisplayThatComesLaterGetsTheWindows) {
    const Env noDisplay = {{"QT_QPA_PLATFORM", std::nullopt},
                           {"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt}};
    Env env = trustEnv();
    env.insert(env.end(), noDisplay.begin(), noDisplay.end());
    auto agent = start({}, env);
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    const int port = noticePort(agent->out());
    ASSERT_GT(port, 0);
    ASSERT_TRUE(activationListening());
    const pid_t pid = agent->pid();
    const ImageWatch image(pid);
    const std::string started = startTime(pid);
    ASSERT_FALSE(image.Replaced());

    rig::Xvfb xvfb;
    Env withDisplay = env;
    withDisplay.emplace_back("DISPLAY", xvfb.Display());
    const auto asked = std::chrono::steady_clock::now();
    const ChildResult second = start({}, withDisplay)->Finish(10s);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_THAT(second.out, Not(HasSubstr(kStarted)));

    // The restart takes about a second; a sanitizer build on a loaded machine needs more.
    EXPECT_TRUE(windowAppears(xvfb.Display(), "Тоон гарын үсэг", 20s))
        << windowTree(xvfb.Display()) << agent->out();
    std::printf("[ figure   ] main window on the new display %lld ms after the second start\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
    const std::string notice = "started: local API on ws://127.0.0.1:";
    ASSERT_TRUE(agent->WaitForCount(notice, 2, 20s)) << agent->out();
    EXPECT_EQ(noticePort(agent->out()), port);
    // The same process (it runs, with its start time), in a new image (its old address space is
    // gone).
    EXPECT_TRUE(running(pid));
    EXPECT_EQ(startTime(pid), started);
    EXPECT_TRUE(image.Replaced());

    // The API answers on that port, and a PIN prompt opens its window on the new display.
    auto reply = signWithoutPin(port);
    EXPECT_TRUE(windowAppears(xvfb.Display(), "Пин код", 20s)) << windowTree(xvfb.Display());
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);

    const ChildResult r = interrupt(*agent);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    const auto entries = readLog(stateLog());
    EXPECT_EQ(withMsg(entries, "display came, restarting on it").size(), 1u);
    EXPECT_EQ(withMsg(entries, "restart in place").size(), 1u);
    EXPECT_EQ(withMsg(entries, "restart as a new process").size(), 0u);
}

// A hand-over behind a driver call that never returns: the agent waits 10 s for it, names it in
// one warning and moves all the same, on the same port, as a new process: an exec would wait for
// the stuck thread. Pages connected before the hand-over are let go; pages that connect during
// it are refused or served by the new process, never left waiting; no connection of the old
// process lives on in the new one.
TEST_F(DesktopAgentTest, AHandOverBehindAStuckDriverCallStillMovesTheAgent) {
    const ReapsOrphans reaper;
    rig::SoftHsmRig& hsm = rig::sharedRig();
    const ShimReset reset{hsm};
    const fs::path mark = dir_ / "hung";
    Env env = trustEnv();
    const std::vector<std::string> args = hangLogin(hsm, "T562-HandOver", mark, env);
    headless(env);

    auto agent = start(args, env);
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    const int port = noticePort(agent->out());
    ASSERT_GT(port, 0);
    ASSERT_TRUE(activationListening());
    std::vector<std::unique_ptr<Page>> before;
    for (int i = 0; i < 3; ++i) {
        before.push_back(std::make_unique<Page>(port));
        ASSERT_EQ(before.back()->outcome(), Page::Outcome::served);
    }
    auto stuck = ask(port, kStuckSigning);
    const AtExit end{[&] { (void)agent->Finish(0ms); }};
    waitForHang(mark, stuck);
    if (HasFatalFailure()) return;
    const pid_t pid = agent->pid();

    rig::Xvfb xvfb;
    Env withDisplay = env;
    withDisplay.emplace_back("DISPLAY", xvfb.Display());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(start(args, withDisplay)->Finish(10s).exitCode, 0);

    // Pages keep trying meanwhile, until the new process has answered one.
    std::atomic<bool> newProcessListens{false};
    std::vector<std::unique_ptr<Page>> during;
    std::set<int> oldPeers;  // remote ports of the connections the old process held
    for (const auto& page : before) oldPeers.insert(page->localPort());
    std::thread pages([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const bool after = newProcessListens;
            during.push_back(std::make_unique<Page>(port));
            if (running(pid)) oldPeers.merge(peersOfSocketsHeld(pid, port));
            if (after && during.back()->outcome() == Page::Outcome::served) return;
            ::usleep(100000);
        }
    });

    const bool moved = windowAppears(xvfb.Display(), "Тоон гарын үсэг", 30s);
    const long long movedAfter = msSince(asked);
    const bool listens = agent->WaitForCount("started: local API on ws://127.0.0.1:", 2, 30s) &&
                         noticePort(agent->out()) == port;
    newProcessListens = true;
    pages.join();
    EXPECT_TRUE(moved) << windowTree(xvfb.Display()) << agent->out();
    EXPECT_LT(movedAfter, 30000);
    EXPECT_TRUE(listens) << agent->out();
    std::printf("[ figure   ] main window on the new display %lld ms after the second start\n",
                movedAfter);
    Successor next(stateLog(), 10s);
    ASSERT_GT(next.pid(), 0) << ReadFile(stateLog());
    EXPECT_NE(next.pid(), pid);

    std::map<std::string, int> outcomes;
    std::chrono::steady_clock::duration longest{};
    for (const auto& page : during) {
        const char* names[] = {"refused", "cut", "served", "waiting"};
        ++outcomes[names[static_cast<int>(page->outcome())]];
        longest = std::max(longest, page->took());
    }
    std::printf(
        "[ figure   ] pages during the hand-over: %d refused, %d cut, %d served; the "
        "longest took %lld ms\n",
        outcomes["refused"], outcomes["cut"], outcomes["served"],
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    EXPECT_EQ(outcomes["waiting"], 0);
    ASSERT_FALSE(during.empty());
    EXPECT_EQ(during.back()->outcome(), Page::Outcome::served);
    for (const auto& page : before) EXPECT_TRUE(page->closedWithin(10s));
    ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(stuck.get(), ::testing::StartsWith("read: "));

    // The old process has ended, its stuck thread with it; the new one holds no socket of the
    // connections the old one had.
    EXPECT_FALSE(running(pid));
    EXPECT_TRUE(running(next.pid()));
    std::set<int> leaked;
    for (const int peer : peersOfSocketsHeld(next.pid(), port)) {
        if (oldPeers.contains(peer)) leaked.insert(peer);
    }
    EXPECT_THAT(leaked, ::testing::IsEmpty());

    const auto entries = readLog(stateLog());
    const auto cut = withMsg(entries, "restart cuts calls in flight short");
    ASSERT_EQ(cut.size(), 1u) << ReadFile(stateLog());
    EXPECT_EQ(cut[0].value("level", ""), "warn");
    EXPECT_EQ(cut[0].value("calls", ""), "type 562 step 2");
    EXPECT_EQ(withMsg(entries, "display came, restarting on it").size(), 1u);
    EXPECT_EQ(withMsg(entries, "restart in place").size(), 0u);

    EXPECT_TRUE(next.Interrupt(10s));
    const ChildResult r = agent->Finish(10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(next.Reap(10s), 0);
}

// A restart whose new process cannot start (here the agent's executable may no longer be run)
// leaves the agent as it was: it listens on its port again, holds its lock and activation socket,
// and a call held at the closed gate runs once the gate opens.
TEST_F(DesktopAgentTest, AFailedRestartLeavesTheAgentServing) {
    rig::SoftHsmRig& hsm = rig::sharedRig();
    const ShimReset reset{hsm};
    const fs::path mark = dir_ / "hung";
    Env env = trustEnv();
    const std::vector<std::string> args = hangLogin(hsm, "T562-NoExec", mark, env);
    headless(env);
    const std::string copy = dir_ / "tavro-sign";
    fs::copy_file(kAgent, copy);

    auto agent = start(args, env, copy);
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    const int port = noticePort(agent->out());
    ASSERT_GT(port, 0);
    ASSERT_TRUE(activationListening());
    Page page(port);
    ASSERT_EQ(page.outcome(), Page::Outcome::served);
    auto stuck = ask(port, kStuckSigning);
    const AtExit end{[&] { (void)agent->Finish(0ms); }};
    waitForHang(mark, stuck);
    if (HasFatalFailure()) return;

    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    rig::Xvfb xvfb;
    Env withDisplay = env;
    withDisplay.emplace_back("DISPLAY", xvfb.Display());
    EXPECT_EQ(start(args, withDisplay)->Finish(10s).exitCode, 0);
    ASSERT_TRUE(agent->WaitForOutput("display came, restarting on it")) << agent->out();
    // Well inside the 10 s the gate waits for the stuck call.
    ::usleep(1000000);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(page.ask(30s), Page::Outcome::served);
    const long long heldFor = msSince(asked);
    std::printf("[ figure   ] a request at the closed gate answered %lld ms later\n", heldFor);
    EXPECT_GE(heldFor, 2000);

    Page after(port);
    EXPECT_EQ(after.outcome(), Page::Outcome::served);
    const auto entries = readLog(stateLog());
    const auto failed = withMsg(entries, "restart failed");
    ASSERT_EQ(failed.size(), 1u) << ReadFile(stateLog());
    EXPECT_THAT(failed[0].value("error", ""), HasSubstr("spawn /proc/self/exe: "));
    EXPECT_EQ(withMsg(entries, "restart cuts calls in flight short").size(), 1u);
    EXPECT_EQ(withMsg(entries, "restart as a new process").size(), 0u);
    EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);

    // It holds the lock and its activation socket again: a further start finds it.
    ASSERT_TRUE(activationListening());
    const ChildResult further = start(args, env)->Finish(10s);
    EXPECT_EQ(further.exitCode, 0) << further.err;
    EXPECT_THAT(further.out, Not(HasSubstr(kStarted)));
    EXPECT_TRUE(agent->WaitForCount("\tactivate\n", 2)) << agent->out();

    const ChildResult r = interrupt(*agent);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(kStarted));
    EXPECT_EQ(r.out.find(kStarted), r.out.rfind(kStarted));
}

// A start that brings no display, or an agent that has one, only shows the main window.
TEST_F(DesktopAgentTest, AnActivationWithoutANewDisplayOnlyShowsTheWindow) {
    rig::Xvfb xvfb;
    struct Case {
        const char* name;
        std::optional<std::string> agentDisplay;
        std::optional<std::string> secondDisplay;
    };
    const Case cases[] = {
        {"no display either side", std::nullopt, std::nullopt},
        {"agent on a display, second start on the same", xvfb.Display(), xvfb.Display()},
        {"agent on a display, second start without", xvfb.Display(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "state/tavro-sign");
        Env env = trustEnv();
        env.insert(env.end(), {{"QT_QPA_PLATFORM", std::nullopt},
                               {"DISPLAY", c.agentDisplay},
                               {"WAYLAND_DISPLAY", std::nullopt}});
        auto agent = start({}, env);
        ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
        ASSERT_TRUE(activationListening());
        Env second = env;
        second.emplace_back("DISPLAY", c.secondDisplay);
        EXPECT_EQ(start({}, second)->Finish(10s).exitCode, 0);
        ASSERT_TRUE(agent->WaitForOutput("\tactivate")) << agent->out();
        const ChildResult r = interrupt(*agent);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // One start: the agent did not start itself again.
        EXPECT_EQ(withMsg(readLog(stateLog()), "display came, restarting on it").size(), 0u);
        EXPECT_THAT(r.out, HasSubstr(kStarted));
        EXPECT_EQ(r.out.find(kStarted), r.out.rfind(kStarted));
        EXPECT_EQ(withMsg(readLog(stateLog()), "activate").size(), 1u);
    }
}

TEST_F(DesktopAgentTest, InterruptWithPinWindowsOpenAnswersBothAndEnds) {
    auto agent = start({"-ll", "debug"}, trustEnv());
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    const int port = noticePort(agent->out());
    ASSERT_GT(port, 0);

    auto first = signWithoutPin(port);
    auto second = signWithoutPin(port);
    // The main window and both PIN windows are open.
    ASSERT_TRUE(agent->WaitForCount("Пин код\"}", 2, 20s)) << agent->out();
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    ::kill(agent->pid(), SIGINT);
    ::kill(agent->pid(), SIGINT);
    // Open connections end with the process: a request whose window closed may get its 1003 or
    // see the connection close, but never a PIN.
    for (auto* reply : {&first, &second}) {
        ASSERT_EQ(reply->wait_for(10s), std::future_status::ready);
        const std::string text = reply->get();
        const auto body = nlohmann::json::parse(text, nullptr, false);
        if (body.is_object()) {
            EXPECT_EQ(body.value("code", 0), 1003) << body.dump();
        } else {
            EXPECT_THAT(text, ::testing::StartsWith("read: ")) << text;
        }
    }
    const ChildResult r = agent->Finish(10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(withMsg(readLog(stateLog()), "shutting down").size(), 1u);
}

// A driver call that never returns holds neither the end nor the next start: SIGINT ends the agent
// with 0 within 6 s, and a new start at once listens. Work of a window that is left behind is
// named in one warning.
TEST_F(DesktopAgentTest, AStuckDriverCallNeitherHoldsTheEndNorTheNextStart) {
    rig::SoftHsmRig& hsm = rig::sharedRig();
    hsm.AddToken(rig::Token("T562-Stuck", {rig::Cert(1)}));
    Env env = trustEnv();
    const std::vector<std::string> args = useShim(hsm, env);

    struct Case {
        std::string name;
        bool inLogin;         // else in C_SetPIN
        std::string request;  // empty: the PIN change window's submit
        std::string leftBehind;
    };
    const std::vector<Case> cases = {
        {"signing", true, R"({"type":562,"step":2,"token":"t","pin":"1234","data":"aGVsbG8="})",
         ""},
        {"PIN change request", false,
         R"({"type":562,"step":3,"token":"t","pin":"1234","new_pin":"5678"})", ""},
        {"PIN change window", false, "", "PIN change"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path mark = dir_ / ("hung " + c.name);
        rig::ShimSettings shim = rig::SoftHsmRig::Defaults(562);
        (c.inLogin ? shim.hangLogin : shim.hangSetPin) = true;
        shim.hangMark = mark;
        hsm.Configure(562, shim);

        Env caseEnv = env;
        if (c.request.empty()) caseEnv.emplace_back("TAVRO_TEST_DESKTOP", "pin-change");
        auto agent = start(args, caseEnv, c.request.empty() ? kEmbeddedAgent : kAgent);
        ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
        const int port = noticePort(agent->out());
        ASSERT_GT(port, 0);
        auto reply = std::async(std::launch::async, [port, &c]() -> std::string {
            if (c.request.empty()) return "read: no request";
            auto conn = net::WsConn::Dial("ws://127.0.0.1:" + std::to_string(port) + "/ws");
            if (!conn) return "dial: " + conn.error().message;
            if (!(*conn)->WriteText(c.request)) return "write failed";
            auto answer = (*conn)->Read();
            return answer ? answer->data : "read: " + answer.error().message;
        });
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) {
            // A request answered (or cut off) before it reached the driver fails at once.
            if (!c.request.empty()) {
                ASSERT_EQ(reply.wait_for(20ms), std::future_status::timeout) << reply.get();
            } else {
                ::usleep(20000);
            }
        }
        ASSERT_TRUE(fs::exists(mark)) << agent->out();

        const auto interrupted = std::chrono::steady_clock::now();
        ::kill(agent->pid(), SIGINT);
        const ChildResult r = agent->Finish(10s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 6s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The request's connection ended with the process, without an answer.
        ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
        if (!c.request.empty()) {
            EXPECT_THAT(reply.get(), ::testing::StartsWith("read: "));
        }
        const auto warnings =
            withMsg(readLog(stateLog()), "shutdown leaves unfinished work behind");
        if (c.leftBehind.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].value("open", ""), c.leftBehind);
            EXPECT_EQ(warnings[0].value("level", ""), "warn");
        }

        // The next start runs at once (its own lock, its own activation socket) and listens.
        hsm.ResetShim();
        auto next = start(args, env);
        ASSERT_TRUE(next->WaitForOutput(kStarted)) << next->out();
        EXPECT_TRUE(canConnect(noticePort(next->out())));
        ASSERT_TRUE(activationListening());
        EXPECT_EQ(interrupt(*next).exitCode, 0);
        fs::remove(mark);
        fs::remove(stateLog());
    }
}

// A thread in an uninterruptible sleep (here a lookup that a FUSE server never answers, as in a
// USB driver's ioctl) keeps the agent's process, and with it every descriptor, after the exit.
// The agent closes its listener before it frees the lock: the next start listens on the same port
// at once.
TEST_F(DesktopAgentTest, AThreadStuckInTheKernelKeepsNeitherTheLockNorThePort) {
    StuckMount mount(dir_ / "stuck");
    if (!mount.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << mount.Error();
    rig::SoftHsmRig& hsm = rig::sharedRig();
    const ShimReset reset{hsm};
    const fs::path mark = dir_ / "hung";
    Env env = trustEnv();
    const std::vector<std::string> args =
        hangLogin(hsm, "T562-Kernel", mark, env, mount.Path("device"));
    const int port = [] {
        TakenPort probe;
        return probe.port();
    }();
    writeConfig("port: " + std::to_string(port) + "\napi_base:\n  zorbu2: " + stub_.Url("/z") +
                "\n");

    auto agent = start(args, env);
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    ASSERT_EQ(noticePort(agent->out()), port);
    auto stuck = ask(port, kStuckSigning);
    const AtExit end{[&] {
        mount.Release();
        (void)agent->Finish(0ms);
    }};
    waitForHang(mark, stuck);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mount.HoldsALookupWithin(10s));

    ::kill(agent->pid(), SIGINT);
    const auto interrupted = std::chrono::steady_clock::now();
    const std::string lockPath = dir_ / "run/tavro-sign/instance.lock";
    const auto lockFree = [&] {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return free;
    };
    while (!lockFree() && std::chrono::steady_clock::now() < interrupted + 15s) ::usleep(20000);
    const long long freedAfter = msSince(interrupted);
    ASSERT_TRUE(lockFree());
    std::printf("[ figure   ] lock free %lld ms after SIGINT\n", freedAfter);
    // The old process has exited but not ended: its stuck thread, woken by the exit for a moment,
    // sleeps on uninterruptibly and holds it.
    while (!hasThreadInD(agent->pid()) && std::chrono::steady_clock::now() < interrupted + 20s)
        ::usleep(20000);
    EXPECT_TRUE(hasThreadInD(agent->pid()));

    const auto launched = std::chrono::steady_clock::now();
    auto next = start(args, env);
    ASSERT_TRUE(next->WaitForOutput(kStarted)) << next->out();
    std::printf("[ figure   ] next start up %lld ms after the lock was free\n", msSince(launched));
    EXPECT_EQ(noticePort(next->out()), port) << next->out();
    EXPECT_TRUE(canConnect(port));
    EXPECT_EQ(interrupt(*next).exitCode, 0);

    // Once the mount lets go, the old process ends as its shutdown said.
    mount.Release();
    const ChildResult r = agent->Finish(10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(stuck.get(), ::testing::StartsWith("read: "));
}

// A hand-over behind a thread asleep in the kernel: an exec would wait for that thread for ever
// (execve waits for every other thread to end). The agent moves as a new process instead, which
// gets the lock, the activation socket and the port while the old process lingers with its
// thread in state D; the old one ends once the driver lets its thread go.
TEST_F(DesktopAgentTest, AHandOverBehindAThreadStuckInTheKernelStillMovesTheAgent) {
    StuckMount mount(dir_ / "stuck");
    if (!mount.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << mount.Error();
    const ReapsOrphans reaper;
    rig::SoftHsmRig& hsm = rig::sharedRig();
    const ShimReset reset{hsm};
    const fs::path mark = dir_ / "hung";
    Env env = trustEnv();
    const std::vector<std::string> args =
        hangLogin(hsm, "T562-KernelHandOver", mark, env, mount.Path("device"));
    headless(env);

    auto agent = start(args, env);
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    const int port = noticePort(agent->out());
    ASSERT_GT(port, 0);
    ASSERT_TRUE(activationListening());
    Page before(port);
    ASSERT_EQ(before.outcome(), Page::Outcome::served);
    auto stuck = ask(port, kStuckSigning);
    std::unique_ptr<Successor> next;
    const AtExit end{[&] {
        next.reset();
        mount.Release();
        (void)agent->Finish(0ms);
    }};
    waitForHang(mark, stuck);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mount.HoldsALookupWithin(10s));

    rig::Xvfb xvfb;
    movesAsANewProcess(*agent, args, env, xvfb, next);
    if (HasFatalFailure()) return;
    // Its pages saw the end.
    EXPECT_TRUE(before.closedWithin(10s));
    ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(stuck.get(), ::testing::StartsWith("read: "));

    const auto entries = readLog(stateLog());
    const auto cut = withMsg(entries, "restart cuts calls in flight short");
    ASSERT_EQ(cut.size(), 1u) << ReadFile(stateLog());
    EXPECT_EQ(cut[0].value("calls", ""), "type 562 step 2");
    EXPECT_EQ(cut[0].value("driver calls", ""), "C_Login");
    EXPECT_EQ(withMsg(entries, "restart in place").size(), 0u);
    bothEnd(*agent, *next, mount);
}

// A hand-over while the device poll sleeps in the kernel and no page asks anything: the drivers'
// calls are held back, and the one that does not end sends the agent to a new process, as a
// page's call does; an exec would wait for that thread for ever.
TEST_F(DesktopAgentTest, AHandOverBehindADevicePollAsleepInTheKernelStillMovesTheAgent) {
    StuckMount mount(dir_ / "stuck");
    if (!mount.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << mount.Error();
    const ReapsOrphans reaper;
    rig::SoftHsmRig& hsm = rig::sharedRig();
    const ShimReset reset{hsm};
    const fs::path mark = dir_ / "hung";
    hsm.AddToken(rig::Token("T562-PollHandOver", {rig::Cert(1)}));
    rig::ShimSettings shim = rig::SoftHsmRig::Defaults(562);
    shim.hangTokenInfo = true;
    shim.hangMark = mark;
    shim.hangStat = mount.Path("device");
    hsm.Configure(562, shim);
    Env env = trustEnv();
    const std::vector<std::string> args = useShim(hsm, env);
    headless(env);

    auto agent = start(args, env);
    ASSERT_TRUE(agent->WaitForOutput(kStarted)) << agent->out();
    const int port = noticePort(agent->out());
    ASSERT_GT(port, 0);
    ASSERT_TRUE(activationListening());
    std::unique_ptr<Successor> next;
    const AtExit end{[&] {
        next.reset();
        mount.Release();
        (void)agent->Finish(0ms);
    }};
    // The poll's first pass comes at the start.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
    ASSERT_TRUE(fs::exists(mark)) << agent->out();
    ASSERT_TRUE(mount.HoldsALookupWithin(10s));
    hsm.ResetShim();  // the new process's poll finds the token well

    rig::Xvfb xvfb;
    movesAsANewProcess(*agent, args, env, xvfb, next);
    if (HasFatalFailure()) return;

    const auto entries = readLog(stateLog());
    const auto cut = withMsg(entries, "restart cuts calls in flight short");
    ASSERT_EQ(cut.size(), 1u) << ReadFile(stateLog());
    EXPECT_EQ(cut[0].value("driver calls", ""), "C_GetTokenInfo");
    EXPECT_FALSE(cut[0].contains("calls"));  // no page's call
    EXPECT_EQ(withMsg(entries, "restart in place").size(), 0u);
    bothEnd(*agent, *next, mount);
}

// ---- server link
// -----------------------------------------------------------------------------------

constexpr const char* kLinkSerial = "0C0FFEE123";
constexpr const char* kLinkDevice = "dev-handover";
constexpr const char* kLinkKey = "key-handover";

// An agent in server-link mode against a signing server (TLS with the test CA the agent trusts)
// that may sign with the token certificate kLinkSerial.
class LinkAgentTest : public DesktopAgentTest {
  protected:
    LinkAgentTest() : link_(linkOptions()) {
        writeConfig(
            "port: 0\ndeviceId: " + std::string(kLinkDevice) +
            "\ncustomerId: 7\ncertReadSecond: 1\nclient:\n  type: 1\napi_base:\n  zorbu2: " +
            stub_.Url("/z") + "\n  ws: " + link_.Url() + "\ntokenInfos:\n  - serialId: " +
            kLinkSerial + "\n    pin: \"1234\"\n    keys: [\"" + kLinkKey + "\"]\n");
    }

    static rig::WsStubOptions linkOptions() {
        rig::WsStubOptions o;
        o.tls = true;
        o.identity = rig::TestPki::Get().Identity(rig::TestPki::Get().leaf);
        return o;
    }

    // Whether a connection numbered above `after` registered the certificate within the time;
    // the first such connection's number goes to `on`.
    bool registersWithin(int after, std::chrono::milliseconds within, int& on) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        do {
            for (const auto& m : link_.Messages()) {
                const auto j = nlohmann::json::parse(m.data, nullptr, false);
                if (m.connection > after && j.is_object() && j.value("type", 0) == 1 &&
                    j["registerResult"].value("serialId", "") == kLinkSerial) {
                    on = m.connection;
                    return true;
                }
            }
            ::usleep(20000);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Whether the link server has exactly `n` connections open within the time.
    bool openConnectionsWithin(int n, std::chrono::milliseconds within) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (link_.OpenConnections() != n) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ::usleep(20000);
        }
        return true;
    }

    rig::WsStub link_;
};

// Whatever way the agent leaves while a thread of it sleeps in the kernel (here in C_Login: a
// page's signing, or the signing server's own request), the lingering process keeps every
// descriptor; its link's connection ends all the same, so that the server holds no dead
// registration, and after a hand-over the new agent's link is the only one.
TEST_F(LinkAgentTest, EveryWayOutBehindACallAsleepInTheKernelEndsTheLink) {
    const ReapsOrphans reaper;
    rig::SoftHsmRig& hsm = rig::sharedRig();
    const ShimReset reset{hsm};
    rig::CertObject cert = rig::Cert(1);
    cert.serialHex = kLinkSerial;
    hsm.AddToken(rig::Token("T562-Link", {cert}));
    Env env = trustEnv();
    const std::vector<std::string> args = useShim(hsm, env);
    headless(env);

    struct Case {
        std::string name;
        bool serverSigns;  // else a page signs
        bool handOver;     // else SIGINT
    };
    const Case cases[] = {
        {"a page's signing, hand-over", false, true},
        {"the server's signing, hand-over", true, true},
        {"the server's signing, SIGINT", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "state/tavro-sign");
        StuckMount mount(dir_ / ("stuck " + c.name));
        if (!mount.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << mount.Error();
        const fs::path mark = dir_ / ("hung " + c.name);
        rig::ShimSettings shim = rig::SoftHsmRig::Defaults(562);
        shim.hangLogin = true;
        shim.hangMark = mark;
        shim.hangStat = mount.Path("device");
        hsm.Configure(562, shim);
        const int before = link_.Connections();

        auto agent = start(args, env);
        if (!agent->WaitForOutput(kStarted)) {
            const auto r = agent->Finish(1s);
            FAIL() << r.exitCode << " " << r.out << r.err;
        }
        const int port = noticePort(agent->out());
        ASSERT_GT(port, 0);
        ASSERT_TRUE(activationListening());
        int first = 0;
        ASSERT_TRUE(registersWithin(before, 30s, first)) << ReadFile(stateLog());
        std::unique_ptr<Successor> next;
        std::future<std::string> page;
        const AtExit end{[&] {
            next.reset();
            mount.Release();
            (void)agent->Finish(0ms);
        }};
        if (c.serverSigns) {
            ASSERT_TRUE(link_.Send(nlohmann::json{
                {"messageId", "m-" + c.name},
                {"deviceId", kLinkDevice},
                {"type", 2},
                {"serialId", kLinkSerial},
                {"apiKey", kLinkKey},
                {"data", "aGVsbG8="}}.dump()));
        } else {
            page = ask(port, kStuckSigning);
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
        ASSERT_TRUE(fs::exists(mark)) << ReadFile(stateLog());
        ASSERT_TRUE(mount.HoldsALookupWithin(10s));
        hsm.ResetShim();  // the new process signs and reads the token well
        ASSERT_EQ(link_.OpenConnections(), 1);
        const pid_t pid = agent->pid();

        if (c.handOver) {
            rig::Xvfb xvfb;
            Env withDisplay = env;
            withDisplay.emplace_back("DISPLAY", xvfb.Display());
            EXPECT_EQ(start(args, withDisplay)->Finish(10s).exitCode, 0);
            next = std::make_unique<Successor>(stateLog(), 30s);
            ASSERT_GT(next->pid(), 0) << ReadFile(stateLog());
            EXPECT_NE(next->pid(), pid);
            // The old process lingers with its thread in the kernel, yet its link has ended, and
            // the new agent registers over a link of its own.
            int second = 0;
            EXPECT_TRUE(registersWithin(first, 30s, second)) << ReadFile(stateLog());
            EXPECT_TRUE(openConnectionsWithin(1, 5s))
                << link_.OpenConnections() << " connections open";
            EXPECT_TRUE(hasThreadInD(pid));
            const auto cut = withMsg(readLog(stateLog()), "restart cuts calls in flight short");
            ASSERT_EQ(cut.size(), 1u) << ReadFile(stateLog());
            EXPECT_EQ(cut[0].value("driver calls", ""), "C_Login");
            EXPECT_EQ(cut[0].value("calls", ""), c.serverSigns ? "" : "type 562 step 2");
            EXPECT_TRUE(next->Interrupt(10s));
        } else {
            ::kill(pid, SIGINT);
            const auto interrupted = std::chrono::steady_clock::now();
            EXPECT_TRUE(openConnectionsWithin(0, 10s))
                << link_.OpenConnections() << " connections open";
            while (!hasThreadInD(pid) && std::chrono::steady_clock::now() < interrupted + 20s)
                ::usleep(20000);
            EXPECT_TRUE(hasThreadInD(pid));
        }
        if (page.valid()) {
            ASSERT_EQ(page.wait_for(10s), std::future_status::ready);
            EXPECT_THAT(page.get(), ::testing::StartsWith("read: "));
        }

        mount.Release();
        const ChildResult r = agent->Finish(10s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (next) {
            EXPECT_EQ(next->Reap(10s), 0) << r.err;
        }
        next.reset();
    }
}

}  // namespace
}  // namespace tavro::test
