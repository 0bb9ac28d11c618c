#pragma once
// A folder the real agent lives in for one test: its home, temporary, runtime, cache,
// configuration and state folders, and an environment in which everything the agent could reach
// of the machine (session bus, pcscd, display, token configuration, settings from the
// environment) points into that folder or is unset.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro::test {

using AgentEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline void MakeAgentFolders(const std::filesystem::path& dir) {
    for (const char* d : {"home", "tmp", "run", "cache", "config", "state", "work"}) {
        std::filesystem::create_directories(dir / d);
    }
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
}

inline AgentEnv AgentSandboxEnv(const std::filesystem::path& dir) {
    AgentEnv env = {{"HOME", dir / "home"},
                    {"TMPDIR", dir / "tmp"},
                    {"XDG_RUNTIME_DIR", dir / "run"},
                    {"XDG_CACHE_HOME", dir / "cache"},
                    {"XDG_CONFIG_HOME", dir / "config"},
                    {"XDG_STATE_HOME", dir / "state"},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                    {"PCSCLITE_CSOCK_NAME", dir / "no-pcscd"},
                    // Windows open offscreen unless a test takes the display away.
                    {"QT_QPA_PLATFORM", "offscreen"},
                    {"SOFTHSM2_CONF", std::nullopt},
                    {"P11SHIM_CONF", std::nullopt}};
    for (const char* key :
         {"PORT", "DEVICEID", "CUSTOMERID", "CERTREADSECOND", "UPDATE_URL", "CLIENT_TYPE",
          "API_BASE_ZORBU2", "API_BASE_QUVO", "API_BASE_THIRD", "API_BASE_WS", "TOKENINFOS"}) {
        env.emplace_back(key, std::nullopt);
    }
    return env;
}

}  // namespace tavro::test
