// Measures the agent at rest: its CPU use over a period while the device poll runs against two
// SoftHSM tokens and one virtual ID card, and its resident memory after start. Prints figures;
// asserts nothing. Run by hand, ideally with a Release build of the agent:
//
//   app_idle_measure [agent path] [seconds]
#include <signal.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/child_process.hpp"
#include "rigs/pcsc/card_app.hpp"
#include "rigs/pcsc/pcscd_rig.hpp"
#include "rigs/pcsc/test_pki.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    // Reads the whole stat line, whose second field is the command name in parentheses; that name
    // may hold spaces or ')', so the fields are split only after the last ')'.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')'.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string s; rest >> s;) f.push_back(s);
    // state is field 3 overall, utime 14 and stime 15: indexes 11 and 12 here.
    if (f.size() < 13) return -1;
    // The two counters are in clock ticks, so dividing by the tick rate gives seconds: for example
    // 250 ticks at 100 ticks a second give 2.5 s.
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Returns the value of one "Key:" line of /proc/<pid>/status without its leading blanks, for
// example "1234 kB" for VmRSS; "" when nothing follows the colon, "?" when no line has that key or
// the file cannot be read.
std::string statusField(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // A prefix test that includes the colon, so that a key never matches a longer key it
        // begins.
        if (line.rfind(key + ":", 0) == 0) {
            const auto v = line.find_first_not_of(" \t", key.size() + 1);
            return v == std::string::npos ? "" : line.substr(v);
        }
    }
    return "?";
}

// True when any line of the process's memory map holds the text, such as a mapped library's file
// name.
bool mapsHold(pid_t pid, const std::string& text) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavro;
    // With no arguments the agent built alongside (TAVRO_SIGN_PATH) is measured for 60 s; a second
    // argument that is not a number makes std::stoi throw.
    const std::string agentPath = argc > 1 ? argv[1] : TAVRO_SIGN_PATH;
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 60;

    if (const std::string why = rig::PcscdRig::UnavailableReason(); !why.empty()) {
        std::cerr << "no pcscd rig here: " << why << "\n";
        return 1;
    }
    // Two SoftHSM tokens, each with one certificate, for the agent's device poll to read.
    rig::SoftHsmRig& hsm = rig::sharedRig();
    hsm.AddTokens(
        {rig::Token("T562-measure", {rig::Cert(1)}), rig::Token("T1074-measure", {rig::Cert(2)})});
    rig::PcscdRig pcscd;

    test::TempFolder dir;
    const auto& id = rig::DefaultIdentity();
    {
        // The block ends before the virtual card is spawned, so both files are closed and complete
        // by the time it reads them.
        std::ofstream der(dir / "card.der", std::ios::binary);
        der.write(reinterpret_cast<const char*>(id.der.data()),
                  static_cast<std::streamsize>(id.der.size()));
        FILE* f = std::fopen((dir / "card.key").c_str(), "w");
        if (f == nullptr) return 1;
        // The key is written unencrypted: no cipher and no passphrase.
        PEM_write_PrivateKey(f, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
    // The virtual card runs inside the pcscd rig's namespace and connects to the first virtual
    // reader's port.
    std::vector<std::string> vcardArgv = pcscd.NsenterPrefix();
    for (const std::string& a :
         {rig::VcardProgram(), std::string("--port"), std::to_string(rig::PcscdRig::kVpcdBasePort),
          std::string("--atr"), std::string(rig::kAtr15), std::string("--cert"), dir / "card.der",
          std::string("--key"), dir / "card.key", std::string("--log"), dir / "apdu.log"}) {
        vcardArgv.push_back(a);
    }
    const pid_t vcard = rig::SpawnProcess(vcardArgv, dir / "vcard.out");
    if (vcard <= 0 || !pcscd.WaitCard(rig::PcscdRig::VpcdReader(0), true)) {
        std::cerr << "the virtual card did not come up\n" << pcscd.Log();
        return 1;
    }

    // Private home, temp, runtime and XDG folders keep the agent away from the real user's files.
    for (const char* d : {"home", "tmp", "run", "cache", "config", "state", "work", "libs"}) {
        fs::create_directories(dir / d);
    }
    // XDG_RUNTIME_DIR must be accessible to its owner only.
    fs::permissions(dir / "run", fs::perms::owner_all);
    // The agent's library path (-lbp) is dir/libs, so its "linux" entry points it at the SoftHSM
    // module.
    fs::create_directory_symlink(hsm.LibDir(), dir / "libs/linux");
    // Port 0 lets the system pick a free port for the agent.
    test::WriteFile(dir / "config.yml", "port: 0\n");

    test::ChildLaunch launch;
    launch.argv = {agentPath, "-c", dir / "config.yml", "-lbp", dir / "libs", "-ll", "error"};
    launch.env = {{"HOME", dir / "home"},
                  {"TMPDIR", dir / "tmp"},
                  {"XDG_RUNTIME_DIR", dir / "run"},
                  {"XDG_CACHE_HOME", dir / "cache"},
                  {"XDG_CONFIG_HOME", dir / "config"},
                  {"XDG_STATE_HOME", dir / "state"},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")}};
    launch.cwd = dir / "work";
    test::Child agent(launch);
    if (!agent.WaitForOutput(" started", 30s)) {
        std::cerr << "the agent did not start: " << agent.out() << "\n";
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    // Two poll periods: the first poll has read every device.
    std::this_thread::sleep_for(11s);
    const std::string rss = statusField(agent.pid(), "VmRSS");
    const std::string hwm = statusField(agent.pid(), "VmHWM");
    const std::string threads = statusField(agent.pid(), "Threads");
    const bool tokensLoaded = mapsHold(agent.pid(), "softhsm2");
    // Zero when the card never wrote its APDU log.
    const auto apdus = fs::exists(dir / "apdu.log") ? fs::file_size(dir / "apdu.log") : 0;

    // CPU time is sampled around the idle period and divided by the measured wall time: 0.3 s of
    // CPU over 60 s is 0.5 % of one core.
    const double cpu0 = cpuSeconds(agent.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = cpuSeconds(agent.pid());
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string rssAfter = statusField(agent.pid(), "VmRSS");

    std::printf("agent: %s\n", agentPath.c_str());
    std::printf("token modules loaded (softhsm2 mapped): %s; card APDU log: %ju bytes\n",
                tokensLoaded ? "yes" : "no", static_cast<std::uintmax_t>(apdus));
    std::printf("after start (+%.0f s): VmRSS %s, VmHWM %s, threads %s\n",
                std::chrono::duration<double>(t0 - started).count(), rss.c_str(), hwm.c_str(),
                threads.c_str());
    std::printf("idle CPU over %.1f s: %.3f s of CPU = %.3f %% of one core\n", wall, cpu1 - cpu0,
                100.0 * (cpu1 - cpu0) / wall);
    std::printf("VmRSS at the end: %s\n", rssAfter.c_str());

    ::kill(agent.pid(), SIGINT);
    // Waits at most 10 s for the agent to exit after SIGINT.
    const test::ChildResult r = agent.Finish(10s);
    std::printf("exit status after SIGINT: %d\n", r.exitCode);
    // The virtual card is stopped only after the agent has ended.
    rig::StopProcess(vcard);
    return 0;
}
