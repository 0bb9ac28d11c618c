/*
 * Finds the folders the program works with. The executable's folder comes from /proc/self/exe, and
 * the resource folder is derived from it. The home, cache and temporary folders come from
 * environment variables. The instance folder is created and checked through MakeDirs.
 */
#include "platform/folders.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/fs_util.hpp"

namespace tavro::platform {
namespace {

// An unset variable and an empty one both give the empty text.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

// "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string_view parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string_view baseOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::expected<std::string, std::string> executablePath() {
    // readlink adds no NUL and cuts long targets silently, so a result that fills all 4096 bytes
    // is treated as too long.
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
        return std::unexpected(
            fmt::format("readlink /proc/self/exe: {}", detail::ErrnoText(errno)));
    }
    if (static_cast<std::size_t>(n) == buf.size()) {
        return std::unexpected(std::string("readlink /proc/self/exe: path too long"));
    }
    buf.resize(static_cast<std::size_t>(n));
    // The link names a replaced or removed executable with this suffix.
    constexpr std::string_view deleted = " (deleted)";
    if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
    return buf;
}

}  // namespace

std::string GetWorkDir() {
    auto exe = executablePath();
    if (!exe) {
        log::PrintStderr(exe.error());
        std::exit(1);
    }
    return std::string(parentOf(*exe));
}

std::string ResourceDirOf(std::string_view workDir) {
    // "/Apps/X.app/Contents/MacOS" gives "/Apps/X.app/Contents/Resources"; any other folder is
    // returned unchanged.
    if (baseOf(workDir) == "MacOS") {
        const std::string_view contents = parentOf(workDir);
        if (contents.ends_with(".app/Contents")) return fmt::format("{}/Resources", contents);
    }
    return std::string(workDir);
}

std::string GetResourceDir() {
    return ResourceDirOf(GetWorkDir());
}

std::expected<std::string, std::string> UserHomeDir() {
    std::string home = env("HOME");
    if (home.empty()) return std::unexpected(std::string("$HOME is not defined"));
    return home;
}

std::expected<std::string, std::string> UserCacheDir() {
    const std::string xdg = env("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored and ~/.cache is used.
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    auto home = UserHomeDir();
    if (!home) return std::unexpected("neither $XDG_CACHE_HOME nor $HOME are defined");
    return *home + "/.cache";
}

std::string TempDir() {
    std::string tmp = env("TMPDIR");
    return tmp.empty() ? std::string("/tmp") : tmp;
}

std::expected<std::string, std::string> InstanceDir(std::string_view name) {
    std::string base = env("XDG_RUNTIME_DIR");
    std::string dir;
    // base marks where the ownership checks start; base itself, such as a shared /tmp, is not
    // checked.
    if (!base.empty()) {
        dir = fmt::format("{}/{}", base, name);
    } else if (auto cache = UserCacheDir()) {
        base = *cache;
        dir = fmt::format("{}/{}", base, name);
    } else {
        base = TempDir();
        // The effective uid keeps each user's name apart in the shared folder, for example
        // "/tmp/tavro-sign-1000".
        dir = fmt::format("{}/{}-{}", base, name, ::geteuid());
    }
    if (auto made = detail::MakeDirs(dir, 0700, base, true); !made) {
        return std::unexpected(made.error());
    }
    return dir;
}

std::string userLogPath(std::string_view name) {
    auto home = UserHomeDir();
    // Without a home folder the result is empty even when XDG_STATE_HOME is set.
    if (!home) return {};
    std::string state = env("XDG_STATE_HOME");
    if (state.empty()) state = *home + "/.local/state";
    return fmt::format("{}/{}/error.log", state, name);
}

}  // namespace tavro::platform
