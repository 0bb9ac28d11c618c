/*
 * Runs a private pcscd for tests. On first use, a process-wide temporary folder is made whose
 * run/pcscd holds the socket, and each PcscdRig gets a numbered subfolder with a reader.conf for
 * the vpcd reader and any file-backed test readers. Start launches pcscd in new mount and network
 * namespaces with the run folder bound over /run. It then polls with fresh PC/SC contexts until
 * the expected readers are listed, and keeps the namespace open so ConnectInNamespace can reach
 * ports inside it. ReplaceTestReader rewrites a reader's file and waits on card state through
 * WaitCard. SpawnProcess and StopProcess start and end every child process.
 */
#include "rigs/pcsc/pcscd_rig.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process environment, which SpawnProcess copies so that children inherit it with overrides
// applied.
extern char** environ;

namespace tavro::rig {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPcscd = "/usr/sbin/pcscd";
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

// The process-wide folder: the run folder holding the socket lives here for the whole process.
class BaseDir {
  public:
    // An unset or empty TMPDIR falls back to /tmp, and mkdtemp replaces the X's with a unique
    // name. run/pcscd is made up front because run is later bound over /run and the socket lands
    // in it.
    BaseDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavro-pcscd-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for the pcscd rig");
        path_ = tmpl;
        fs::create_directories(path_ / "run" / "pcscd");
    }
    // Errors are collected in ec rather than thrown, so removal at exit cannot throw.
    ~BaseDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Created on first use and destroyed at process exit, so all rigs in the process share one folder
// and one socket path.
BaseDir& base() {
    static BaseDir dir;
    return dir;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a command with its output discarded and reports whether it exited with status 0. waitpid is
// retried when a signal interrupts it.
bool runQuiet(const std::vector<std::string>& argv) {
    const pid_t pid = SpawnProcess(argv, "/dev/null");
    if (pid <= 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh context per question: it must also work across pcscd restarts.
class Context {
  public:
    // Failure is recorded rather than thrown, so callers can treat an unreachable pcscd as not
    // ready yet.
    Context() {
        ok_ = ::SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx_) == SCARD_S_SUCCESS;
    }
    ~Context() {
        if (ok_) ::SCardReleaseContext(ctx_);
    }
    bool ok() const { return ok_; }
    SCARDCONTEXT get() const { return ctx_; }

  private:
    SCARDCONTEXT ctx_ = 0;
    bool ok_ = false;
};

// Returns an empty list when pcscd reports no readers, and none on any other error. The first call
// only sizes the buffer. The second fills it with zero-terminated names ended by an empty one, and
// the extra zero byte ends the scan even in a short list.
std::optional<std::vector<std::string>> listReaders(const Context& c) {
    DWORD len = 0;
    LONG rv = ::SCardListReaders(c.get(), nullptr, nullptr, &len);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) return std::vector<std::string>{};
    if (rv != SCARD_S_SUCCESS) return std::nullopt;
    std::vector<char> buf(len + 1, '\0');
    rv = ::SCardListReaders(c.get(), nullptr, buf.data(), &len);
    if (rv != SCARD_S_SUCCESS) return std::nullopt;
    std::vector<std::string> out;
    for (const char* p = buf.data(); *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
}

}  // namespace

std::string PcscdRig::UnavailableReason() {
    // The checks run on the first call only. The result is empty only when pcscd, the vpcd driver
    // and unshare are all usable.
    static const std::string reason = [] {
        if (::access(kPcscd, X_OK) != 0)
            return std::string("pcscd is not installed (package pcscd)");
        if (::access(kVpcdDriver, R_OK) != 0)
            return std::string("the vpcd driver is missing (package vsmartcard-vpcd)");
        if (!runQuiet({"unshare", "--mount", "--net", "--propagation", "private", "true"})) {
            return std::string(
                "unshare --mount --net is not permitted here (needs root or user namespaces)");
        }
        return std::string();
    }();
    return reason;
}

const std::string& PcscdRig::SocketPath() {
    static const std::string path = (base().path() / "run" / "pcscd" / "pcscd.comm").string();
    return path;
}

std::string PcscdRig::VpcdReader(int slot) {
    return "Virtual PCD 00 0" + std::to_string(slot);
}

// The shared counter is guarded so that concurrent constructors get distinct folders. Setting
// PCSCLITE_CSOCK_NAME here makes this process's own PC/SC calls reach the rig. Reader files are
// written before the config and before Start, so pcscd finds them on its first scan.
PcscdRig::PcscdRig(RigOptions options) : options_(std::move(options)) {
    static int counter = 0;
    static std::mutex m;
    {
        std::lock_guard lock(m);
        dir_ = base().path() / ("rig-" + std::to_string(++counter));
    }
    fs::create_directories(dir_ / "conf");
    ::setenv("PCSCLITE_CSOCK_NAME", SocketPath().c_str(), 1);
    for (std::size_t i = 0; i < options_.testReaders.size(); ++i)
        WriteTestReader(i, options_.testReaders[i]);
    writeConfig();
    Start();
}

PcscdRig::~PcscdRig() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Writes one vpcd entry when enabled, then one entry per test reader that points the test driver
// at that reader's file.
void PcscdRig::writeConfig() {
    std::ofstream conf(dir_ / "conf" / "reader.conf");
    if (options_.vpcd) {
        conf << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:0x8C7B\nLIBPATH " << kVpcdDriver
             << "\n\n";
    }
    for (std::size_t i = 0; i < options_.testReaders.size(); ++i) {
        conf << "FRIENDLYNAME \"Tavro Test Reader " << i << "\"\nDEVICENAME "
             << (dir_ / ("test-reader-" + std::to_string(i))).string() << "\nLIBPATH "
             << TAVRO_TEST_IFD_PATH << "\n\n";
    }
}

void PcscdRig::WriteTestReader(std::size_t i, const TestReader& r) {
    const fs::path file = dir_ / ("test-reader-" + std::to_string(i));
    const fs::path tmp = file.string() + ".tmp";
    {
        // The stream closes at the end of this scope, so the data is flushed before the rename
        // publishes it.
        std::ofstream out(tmp);
        out << "vendor=" << r.vendor << "\nserial=" << r.serialHex << "\nsystem=" << r.system
            << "\natr=" << r.atrHex << "\ncard=" << (r.cardPresent ? 1 : 0) << "\n";
    }
    fs::rename(tmp, file);  // the driver never reads half a file
}

// The card is first shown absent and confirmed gone before the new description is written. A
// removal is therefore seen between the two states even when both the old and the new reader hold
// a card.
bool PcscdRig::ReplaceTestReader(std::size_t i, const TestReader& reader) {
    const std::string name = "Tavro Test Reader " + std::to_string(i) + " 00 00";
    TestReader out = reader;
    out.cardPresent = false;
    WriteTestReader(i, out);
    if (!WaitCard(name, false)) return false;
    WriteTestReader(i, reader);
    return WaitCard(name, reader.cardPresent);
}

void PcscdRig::Start() {
    // A running rig is left alone. The stale socket is removed so that waitReady cannot take an
    // old file for a live pcscd.
    if (pid_ > 0) return;
    std::error_code ec;
    fs::remove(SocketPath(), ec);
    // Each start logs to a new file numbered by generation_, and Log joins them. In the script, $1
    // is the run folder, $2 is pcscd and $3 is the conf folder, while the lone "sh" becomes $0. lo
    // is brought up so that loopback connections work inside the namespace.
    const fs::path log = dir_ / ("pcscd-" + std::to_string(++generation_) + ".log");
    // pcscd ignores PCSCLITE_CSOCK_NAME: it always serves /run/pcscd/pcscd.comm, so our run folder
    // is mounted over /run in a namespace of its own.
    const std::string script =
        "ip link set lo up && mount --bind \"$1\" /run && mkdir -p /run/pcscd && exec \"$2\" -f -i "
        "-c \"$3\"";
    // setpriv ties pcscd's life to this process, so a crashed test leaves no pcscd behind.
    pid_ = SpawnProcess({"unshare", "--mount", "--net", "--propagation", "private", "setpriv",
                         "--pdeathsig", "KILL", "sh", "-c", script, "sh",
                         (base().path() / "run").string(), kPcscd, (dir_ / "conf").string()},
                        log);
    if (pid_ <= 0) throw std::runtime_error("cannot start pcscd");
    if (!waitReady(30s)) {  // generous: a loaded CI machine starts pcscd slowly
        // The log is read before Stop, and Stop runs before the throw, so a failed start leaves no
        // pcscd running.
        const std::string out = Log();
        Stop();
        throw std::runtime_error("pcscd did not come up:\n" + out);
    }
}

// The vpcd entry counts as two readers. Ready means the socket exists, a context opens and exactly
// that many readers are listed. At that point the spawned process's network namespace is opened
// and kept. If the process has already exited, pid_ is cleared and false is returned at once.
bool PcscdRig::waitReady(std::chrono::milliseconds timeout) {
    const std::size_t want = (options_.vpcd ? 2 : 0) + options_.testReaders.size();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (fs::exists(SocketPath())) {
            Context c;
            if (c.ok()) {
                auto names = listReaders(c);
                if (names && names->size() == want) {
                    readers_ = *names;
                    const std::string ns = "/proc/" + std::to_string(pid_) + "/ns/net";
                    netns_ = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
                    return netns_ >= 0;
                }
            }
        }
        // Start-up has no event to wait on; poll briefly.
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void PcscdRig::Stop() {
    // Both handles are reset to -1, so a second call does nothing.
    if (netns_ >= 0) ::close(netns_);
    netns_ = -1;
    if (pid_ > 0) StopProcess(pid_);
    pid_ = -1;
}

// Lets a child process's PC/SC client find the rig's socket.
std::vector<std::pair<std::string, std::string>> PcscdRig::Env() const {
    return {{"PCSCLITE_CSOCK_NAME", SocketPath()}};
}

std::string PcscdRig::Log() const {
    std::string out;
    for (int g = 1; g <= generation_; ++g)
        out += readFile(dir_ / ("pcscd-" + std::to_string(g) + ".log"));
    return out;
}

// Returns -1 when no namespace is open or when any step fails. The thread is joined before fd is
// read, so capturing it by reference holds.
int PcscdRig::ConnectInNamespace(int port) const {
    if (netns_ < 0) return -1;
    int fd = -1;
    // setns changes only the calling thread, and a socket stays in the namespace it was made in.
    std::thread t([&] {
        if (::setns(netns_, CLONE_NEWNET) != 0) return;
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(s);
            return;
        }
        // Nagle's algorithm is turned off so that small messages go out at once.
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd = s;
    });
    t.join();
    return fd;
}

std::vector<std::string> PcscdRig::NsenterPrefix() const {
    // Prefix that runs a command in pcscd's network namespace by pid. It is meaningful only while
    // pid_ is set.
    return {"nsenter", "-t", std::to_string(pid_), "-n", "--"};
}

// The first call, with SCARD_STATE_UNAWARE, returns the current state at once. Later calls pass
// the last seen state without the CHANGED bit, so they block until something changes or the
// remaining time runs out. Any error, including a timeout, gives false.
bool PcscdRig::WaitCard(const std::string& reader, bool present,
                        std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Context c;
    if (!c.ok()) return false;
    SCARD_READERSTATE st{};
    st.szReader = reader.c_str();
    st.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const LONG rv = ::SCardGetStatusChange(c.get(), static_cast<DWORD>(left.count()), &st, 1);
        if (rv != SCARD_S_SUCCESS) return false;
        const DWORD s = st.dwEventState;
        if (present ? (s & SCARD_STATE_PRESENT) != 0 : (s & SCARD_STATE_EMPTY) != 0) return true;
        st.dwCurrentState = s & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
}

std::string VcardProgram() {
    return TAVRO_VCARD_PATH;
}

// Copies this process's environment, drops each KEY= entry that extraEnv overrides, and then
// appends extraEnv. The strings are copied because the spawn call takes mutable char pointers. The
// child's stdin is /dev/null, and its stdout and stderr append to logFile. posix_spawnp searches
// PATH for argv[0]. Returns -1 when the spawn fails.
pid_t SpawnProcess(const std::vector<std::string>& argv, const fs::path& logFile,
                   const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view kv(*e);
        bool overridden = false;
        for (const auto& [k, v] : extraEnv) overridden |= kv.starts_with(k + "=");
        if (!overridden) env.emplace_back(kv);
    }
    for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Sends SIGTERM and polls every 2 ms until grace runs out, then sends SIGKILL and waits without
// limit. On return, the child has been reaped or waitpid has reported an error other than EINTR.
void StopProcess(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace tavro::rig
