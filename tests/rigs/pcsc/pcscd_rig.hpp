#pragma once
// A private pcscd for tests: its own mount and network namespace, a private socket, the vpcd
// reader driver (two readers on TCP 35963/35964 inside the namespace) and optionally readers of
// our test driver, whose attributes and card come from a small file.
//
// pcsc-lite's client library reads PCSCLITE_CSOCK_NAME once per process, so every rig of a
// process uses the same socket path (SocketPath()); only one rig may run at a time.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tavro::rig {

// A reader of the test driver. The file is read again on every presence poll, so a test changes
// the card by rewriting it (WriteTestReader).
struct TestReader {
    std::string vendor;     // SCARD_ATTR_VENDOR_NAME ("" leaves the attribute unanswered)
    std::string serialHex;  // SCARD_ATTR_VENDOR_IFD_SERIAL_NO as bytes ("" unanswered)
    std::string system;     // SCARD_ATTR_DEVICE_SYSTEM_NAME ("" unanswered)
    std::string atrHex = "3B0401020304";
    bool cardPresent = true;
};

struct RigOptions {
    bool vpcd = true;                     // "Virtual PCD 00 00" and "Virtual PCD 00 01"
    std::vector<TestReader> testReaders;  // listed after the vpcd readers
};

class PcscdRig {
  public:
    // Empty when a rig can run here, else why not (for GTEST_SKIP).
    static std::string UnavailableReason();
    // The socket path shared by all rigs of this process; also exported as PCSCLITE_CSOCK_NAME.
    static const std::string& SocketPath();
    static std::string VpcdReader(int slot);  // "Virtual PCD 00 0<slot>"
    static constexpr int kVpcdBasePort = 35963;

    // Starts pcscd and waits until it lists its readers. Throws std::runtime_error (with pcscd's
    // output) when it does not come up within a few seconds.
    explicit PcscdRig(RigOptions options = {});
    ~PcscdRig();
    PcscdRig(const PcscdRig&) = delete;
    PcscdRig& operator=(const PcscdRig&) = delete;

    // SIGTERM and wait; cards connected to the old namespace see their socket closed.
    void Stop();
    // A new pcscd (a new namespace) on the same socket path and configuration.
    void Start();
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Variables a child process needs to reach this pcscd.
    std::vector<std::pair<std::string, std::string>> Env() const;
    // The readers pcscd listed when it became ready, in listing order (the vpcd pair first).
    const std::vector<std::string>& Readers() const { return readers_; }
    const std::filesystem::path& Dir() const { return dir_; }
    // pcscd's own output so far.
    std::string Log() const;

    // A TCP socket made inside the namespace and connected to 127.0.0.1:port; -1 on failure.
    int ConnectInNamespace(int port) const;
    // argv prefix that runs a program inside the namespace: nsenter -t <pid> -n --
    std::vector<std::string> NsenterPrefix() const;

    // Rewrites the file of test reader i; pcscd sees the change on its next poll.
    void WriteTestReader(std::size_t i, const TestReader& reader);
    // Takes the card of test reader i out, waits until pcscd shows it empty, then writes the new
    // configuration and waits for its card state: attributes are read afresh from then on.
    bool ReplaceTestReader(std::size_t i, const TestReader& reader);

    // Waits with SCardGetStatusChange until the reader shows a card (present) or none (empty).
    bool WaitCard(const std::string& reader, bool present,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    bool waitReady(std::chrono::milliseconds timeout);
    void writeConfig();

    RigOptions options_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int netns_ = -1;
    int generation_ = 0;
    std::vector<std::string> readers_;
};

// The path of the `vcard` program (built beside this rig; a suite that runs it depends on it).
std::string VcardProgram();

// Runs argv as a child (posix_spawnp, environment plus `extraEnv`), output to `logFile`.
pid_t SpawnProcess(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
                   const std::vector<std::pair<std::string, std::string>>& extraEnv = {});
// SIGTERM, then SIGKILL after `grace`; reaps the child.
void StopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(2));

}  // namespace tavro::rig
