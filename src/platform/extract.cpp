/*
 * Copies embedded files into a per-user cache tree and rewrites only those whose bytes differ. Dir
 * picks the cache root, orders the files by path and compares each target with sameContent. For a
 * file that differs, it makes the folder with MakeDirs, which checks ownership only when the root
 * is the shared temporary folder, then calls replaceFile. replaceFile writes a temporary sibling
 * through writeAll and renames it over the target. The first error ends the loop.
 */
#include "platform/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/folders.hpp"
#include "platform/fs_util.hpp"
#include "platform/unique_fd.hpp"

namespace tavro::platform {
namespace {

// Whether the file at path holds exactly these bytes.
bool sameContent(const std::string& path, std::span<const std::uint8_t> bytes) {
    // Any open failure, a missing file among them, counts as different, so the file gets written.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    // A size mismatch or a non-regular file decides the answer without reading anything.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
        return false;
    }
    // Compares in 64 KiB pieces, so memory stays bounded for any module size; 150000 bytes are
    // read as 65536, 65536 and 18928.
    std::vector<std::uint8_t> chunk(1u << 16);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::read(fd.get(), chunk.data(), std::min(chunk.size(), bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        // End of file before every byte is seen (the file shrank) or a read error counts as
        // different.
        if (n <= 0) return false;
        if (std::memcmp(chunk.data(), bytes.data() + done, static_cast<std::size_t>(n)) != 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// write may take fewer bytes than asked, so the loop keeps going from the offset reached and
// retries on EINTR.
std::expected<void, std::string> writeAll(int fd, std::span<const std::uint8_t> bytes,
                                          const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return std::unexpected(fmt::format("write {}: {}", path, detail::ErrnoText(errno)));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> replaceFile(const std::string& target,
                                             std::span<const std::uint8_t> bytes) {
    const std::string tmp = target + ".tmp";
    // A leftover of an interrupted start goes first, so the new file gets our mode.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(fmt::format("remove {}: {}", tmp, detail::ErrnoText(errno)));
    }
    // O_EXCL and O_NOFOLLOW make the open fail if anything reappeared at the temporary name,
    // instead of writing through it.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!fd) return std::unexpected(fmt::format("open {}: {}", tmp, detail::ErrnoText(errno)));
    auto written = writeAll(fd.get(), bytes, tmp);
    // close is checked because a write error may first show there; release keeps UniqueFd from
    // closing the descriptor again.
    if (written && ::close(fd.release()) != 0) {
        written = std::unexpected(fmt::format("close {}: {}", tmp, detail::ErrnoText(errno)));
    }
    // rename replaces the target in one step, so a reader sees either the old file or the whole
    // new one.
    if (written && ::rename(tmp.c_str(), target.c_str()) != 0) {
        written =
            std::unexpected(fmt::format("rename {} {}: {}", tmp, target, detail::ErrnoText(errno)));
    }
    // On any failure the temporary file is removed and the target keeps its old content.
    if (!written) ::unlink(tmp.c_str());
    return written;
}

}  // namespace

std::expected<std::string, std::string> Dir(std::string_view name,
                                            std::span<const EmbeddedFile> files) {
    std::string cacheRoot;
    bool shared = false;
    if (auto cache = UserCacheDir()) {
        cacheRoot = *cache;
    } else {
        cacheRoot = TempDir();
        // Only this fallback root is marked shared, and only then do folders below it get
        // ownership checks.
        shared = true;
    }
    // With cache root "/home/u/.cache" and name "tavro-sign" this is
    // "/home/u/.cache/tavro-sign/libs".
    const std::string root = fmt::format("{}/{}/libs", cacheRoot, name);

    // Sorting pointers leaves the caller's span as it is and fixes the copy order.
    std::vector<const EmbeddedFile*> sorted;
    for (const EmbeddedFile& f : files) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(),
              [](const EmbeddedFile* a, const EmbeddedFile* b) { return a->path < b->path; });

    for (const EmbeddedFile* file : sorted) {
        const std::string target = fmt::format("{}/{}", root, file->path);
        if (sameContent(target, file->bytes())) continue;
        // The target always holds a '/', so this cut is safe; "linux/a.so" gives "<root>/linux".
        const std::string folder = target.substr(0, target.rfind('/'));
        if (auto made = detail::MakeDirs(folder, 0755, cacheRoot, shared); !made) {
            return std::unexpected(made.error());
        }
        if (auto replaced = replaceFile(target, file->bytes()); !replaced) {
            return std::unexpected(replaced.error());
        }
    }
    // In the shared folder, also an unchanged set must lie in folders only we control.
    if (shared) {
        // With no embedded files this also creates the returned folder.
        if (auto checked = detail::MakeDirs(root + "/linux", 0755, cacheRoot, true); !checked) {
            return std::unexpected(checked.error());
        }
    }
    return root + "/linux";
}

}  // namespace tavro::platform
