/*
 * Loads the configuration. InitConfig picks a path: the given name, the per-user file under
 * UserConfigDir, or the default file in the resource folder. Init reads that file with a size cap,
 * parses it as YAML, requires the root to be a map or null, and passes it to Decode; each failure
 * becomes a ConfigFailure with code 2. The file text is wiped after parsing, and the destructors
 * and WipeSecrets overwrite PINs, keys and passwords. ExitWith prints a failure's line and ends
 * the process with its code.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "config/decode.hpp"
#include "config/yaml_tree.hpp"
#include "log/log.hpp"
#include "util/secret.hpp"

namespace tavro::config {
namespace {

constexpr std::string_view kDefaultName = "config.yml";
constexpr std::string_view kAppFolder = "tavro-sign";
// A configuration is a few hundred bytes; the cap keeps a path like /dev/zero from eating memory.
constexpr std::size_t kMaxFileSize = 16u << 20;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string errnoText(int err) {
    return std::strerror(err);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads the whole file into `out`; on failure returns the error text.
std::expected<void, std::string> readFile(const std::string& path, std::string& out) {
    // The "e" in the mode asks glibc for close-on-exec, so the descriptor does not leak into child
    // processes.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) return std::unexpected(fmt::format("open {}: {}", path, errnoText(errno)));
    char chunk[8192];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        out.append(chunk, n);
        // The check runs after each append, so at most one chunk past the cap is read before the
        // read is refused.
        if (out.size() > kMaxFileSize) {
            // The chunk may hold passwords or PINs from the file, so it is cleared on every way
            // out of the loop.
            util::WipeMemory(chunk, sizeof chunk);
            return std::unexpected(
                fmt::format("read {}: the file is larger than {} bytes", path, kMaxFileSize));
        }
        // A short read means end of file or an error; ferror tells them apart. errno is taken
        // first, before the wipe and the formatting can change it.
        if (n < sizeof chunk) {
            const bool failed = std::ferror(file.get()) != 0;
            const int err = errno;
            util::WipeMemory(chunk, sizeof chunk);
            if (failed) return std::unexpected(fmt::format("read {}: {}", path, errnoText(err)));
            // A file of exactly 8192 bytes takes two reads: a full chunk, then one of 0 bytes,
            // which ends the loop here.
            return {};
        }
    }
}

std::string workingFolder() {
    std::string buf(4096, '\0');
    // If the working folder cannot be read, for example because its path does not fit in the
    // buffer, the message names "." instead.
    if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
    // The buffer is trimmed at the terminating NUL that getcwd wrote.
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

}  // namespace

JexaConfig::~JexaConfig() {
    util::WipeString(Password);
}

RedisConfig::~RedisConfig() {
    util::WipeString(Password);
}

TokenInfo::~TokenInfo() {
    util::WipeString(Pin);
    for (std::string& key : Keys) util::WipeString(key);
}

// Unlike the destructors, this also empties the token list and so drops every SerialID, leaving
// only the non-secret settings.
void Configuration::WipeSecrets() noexcept {
    for (TokenInfo& info : TokenInfos) {
        util::WipeString(info.Pin);
        for (std::string& key : info.Keys) util::WipeString(key);
        info.Keys.clear();
    }
    TokenInfos.clear();
    util::WipeString(Jexa.Password);
    util::WipeString(Redis.Password);
}

std::string UserConfigDir() {
    const std::string xdg = env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of HOME.
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    const std::string home = env("HOME");
    if (home.empty()) return {};
    return home + "/.config";
}

std::expected<Configuration, ConfigFailure> InitConfig(const std::string& confName,
                                                       const std::string& resourceDir) {
    // Only the exact default name triggers the search. Any other name goes straight to Init, and
    // the empty name then triggers Init's own search in the working folder.
    if (confName != kDefaultName) return Init(confName);
    if (const std::string dir = UserConfigDir(); !dir.empty()) {
        const std::string user = fmt::format("{}/{}/{}", dir, kAppFolder, kDefaultName);
        // exists only checks that stat succeeds, so a user file that is present but unreadable is
        // still chosen and fails in Init rather than falling back.
        if (exists(user)) return Init(user);
    }
    return Init(fmt::format("{}/{}", resourceDir, kDefaultName));
}

std::expected<Configuration, ConfigFailure> Init(const std::string& path) {
    std::string file = path;
    std::string_view trailer = "Fatal error reading supplied config";
    if (file.empty()) {
        trailer = "Fatal error reading default config";
        // config.yml wins when both files exist.
        for (const char* name : {"config.yml", "config.yaml"}) {
            if (exists(name)) {
                file = name;
                break;
            }
        }
        if (file.empty()) {
            return std::unexpected(ConfigFailure{
                2, fmt::format("no config.yml or config.yaml in {}{}", workingFolder(), trailer)});
        }
    }

    std::string text;
    // The guard wipes the text on every return path; the explicit wipe below only makes that
    // happen sooner.
    util::ScopedWipe wipeText(text);
    if (auto read = readFile(file, text); !read) {
        return std::unexpected(ConfigFailure{2, read.error() + std::string(trailer)});
    }
    auto tree = ParseYaml(text);
    // The raw file text is not needed once parsing has finished.
    wipeText.wipe();
    if (!tree) {
        return std::unexpected(
            ConfigFailure{2, fmt::format("parse {}: {}{}", file, tree.error(), trailer)});
    }
    const YamlNode& root = **tree;
    // An empty file parses to Null, which decodes to a configuration of zero values and empty
    // texts.
    if (root.kind != YamlNode::Kind::Map && root.kind != YamlNode::Kind::Null) {
        return std::unexpected(
            ConfigFailure{2, fmt::format("parse {}: the document is {}, not a map of settings{}",
                                         file, KindName(root.kind), trailer)});
    }
    auto config = Decode(root);
    if (!config) {
        return std::unexpected(ConfigFailure{
            2,
            fmt::format("unable to decode the configuration file {}: {}", file, config.error())});
    }
    return std::move(*config);
}

void ExitWith(const ConfigFailure& failure) {
    log::PrintStderr(failure.line);
    std::exit(failure.code);
}

}  // namespace tavro::config
