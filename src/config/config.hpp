#pragma once
// The configuration: one YAML file whose every non-section key can be overridden by an
// environment variable (its YAML path upper-cased, "_" between the parts: API_BASE_WS).
// A variable that is set and not empty wins over the file. Keys match without regard to letter
// case; a missing key leaves its field at zero, the empty text or the empty list.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tavro::config {

struct ClientConfig {
    std::int64_t Type = 0;  // 1 selects server-link mode
};

struct ApiBaseConfig {
    std::string Zorbu2;
    std::string Quvo;
    std::string Third;
    std::string Ws;
};

// Accepted and not read.
struct JexaConfig {
    std::string BaseURL;
    std::string Username;
    std::string Password;
    ~JexaConfig();
};

// Accepted and not read.
struct Zorbu2Config {
    std::string BaseURL;
};

// Accepted and not read.
struct RedisConfig {
    std::string Password;
    std::int64_t IdleTimeout = 0;
    std::string Address;
    ~RedisConfig();
};

// One configured token certificate. Every copy wipes its PIN and keys when destroyed.
struct TokenInfo {
    std::string SerialID;
    std::string Pin;
    std::vector<std::string> Keys;
    ~TokenInfo();
};

struct Configuration {
    std::int64_t Port = 0;  // 0: the system chooses the port
    std::string DeviceID;
    std::int64_t CustomerID = 0;
    std::int64_t CertReadSecond = 0;
    std::string UpdateURL;  // empty: no update check
    ClientConfig Client;
    ApiBaseConfig ApiBase;
    JexaConfig Jexa;
    Zorbu2Config Zorbu2;
    RedisConfig Redis;
    std::vector<TokenInfo> TokenInfos;

    // Wipes and drops the configured PINs, access keys and passwords, for when they have been
    // handed over.
    void WipeSecrets() noexcept;
};
using Config = Configuration;

// A configuration that cannot be read (code 2), decoded (code 2). `line` goes to standard error
// through the start-up writer (log::PrintStderr), then the process ends with `code`.
struct ConfigFailure {
    int code = 2;
    std::string line;
};

// The user's configuration folder: XDG_CONFIG_HOME when set and absolute, else ~/.config;
// empty when neither is known.
std::string UserConfigDir();

// confName "config.yml" (the default of -c): <UserConfigDir>/tavro-sign/config.yml when that
// exists, else config.yml in resourceDir. Any other name is used as given, relative names from
// the working folder; the empty name looks for config.yml or config.yaml in the working folder.
std::expected<Configuration, ConfigFailure> InitConfig(const std::string& confName,
                                                       const std::string& resourceDir);

// Reads the file as YAML (whatever its extension), applies the environment and decodes.
std::expected<Configuration, ConfigFailure> Init(const std::string& path);

// Writes failure.line through log::PrintStderr and ends the process with failure.code.
[[noreturn]] void ExitWith(const ConfigFailure& failure);

}  // namespace tavro::config
