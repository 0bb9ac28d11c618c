/*
 * Supplies errno messages and creates a folder with its parents one level at a time. With
 * ownedOnly set, it checks each level below a base folder.
 */
#include "platform/fs_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tavro::platform::detail {

std::string ErrnoText(int err) {
    return std::strerror(err);
}

std::expected<void, std::string> MakeDirs(const std::string& path, mode_t mode,
                                          const std::string& base, bool ownedOnly) {
    if (path.empty()) return std::unexpected(std::string("mkdir: empty path"));
    // Every prefix that ends before a '/', then the path itself.
    std::vector<std::string> steps;
    // Index 1 skips the root; a run of slashes yields one step, so "/a//b/c" gives "/a", "/a//b",
    // "/a//b/c".
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/' && path[i - 1] != '/') steps.push_back(path.substr(0, i));
    }
    steps.push_back(path);
    for (const std::string& step : steps) {
        // EEXIST is accepted so existing folders are reused.
        if (::mkdir(step.c_str(), mode) != 0 && errno != EEXIST) {
            return std::unexpected(fmt::format("mkdir {}: {}", step, ErrnoText(errno)));
        }
        // Only steps strictly longer than base and starting with it are checked: with base "/tmp",
        // "/tmp/x" is checked and "/tmp" is not.
        const bool checked =
            ownedOnly && step.size() > base.size() && step.compare(0, base.size(), base) == 0;
        if (!checked) continue;  // a file in the way shows in the next mkdir or open
        struct stat st {};
        // lstat does not follow links, so a symbolic link fails the folder test.
        if (::lstat(step.c_str(), &st) != 0) {
            return std::unexpected(fmt::format("stat {}: {}", step, ErrnoText(errno)));
        }
        if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", step));
        if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return std::unexpected(
                fmt::format("{} belongs to another user or is writable by others", step));
        }
    }
    return {};
}

}  // namespace tavro::platform::detail
