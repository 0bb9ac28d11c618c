#include "cert/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "cert/details.hpp"
#include "cert/expiry.hpp"
#include "platform/unique_fd.hpp"
#include "util/text.hpp"

namespace tavro::cert {
namespace {

std::string errnoText(std::string_view op, const std::string& path, int err) {
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// A new file in `folder` under a name no other file has, opened for writing. Made with O_EXCL,
// so nothing already at that name (a link planted there included) is ever opened.
std::optional<std::pair<std::string, platform::UniqueFd>> createTemporary(const std::string& folder,
                                                                          int& err) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path =
            fmt::format("{}/.export-{:08x}{:08x}.tmp", folder, random(), random());
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0)
            return std::pair<std::string, platform::UniqueFd>(path, platform::UniqueFd(fd));
        if (errno != EEXIST) {
            err = errno;
            return std::nullopt;
        }
    }
    err = EEXIST;
    return std::nullopt;
}

// Writes all bytes to fd; the errno of the failure, else 0.
int writeAll(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Replaces the file at `path` (in `folder`) with one holding `data`: the bytes go to a temporary
// file beside it, reach the disk, and only then take the name. A link at the name is replaced,
// not followed, and a failure leaves whatever was there and no temporary behind.
std::optional<std::string> replaceFile(const std::string& folder, const std::string& path,
                                       std::span<const std::uint8_t> data) {
    int err = 0;
    auto temporary = createTemporary(folder, err);
    if (!temporary) return errnoText("open", path, err);
    auto& [tempPath, file] = *temporary;
    std::string_view failedOp;
    if ((err = writeAll(file.get(), data)) != 0) {
        failedOp = "write";
    } else if (::fsync(file.get()) != 0) {
        err = errno;
        failedOp = "write";
    } else if (::close(file.release()) != 0) {
        err = errno;
        failedOp = "close";
    } else if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        err = errno;
        failedOp = "rename";
    }
    if (err != 0) {
        ::unlink(tempPath.c_str());
        return errnoText(failedOp, path, err);
    }
    // The new name on disk too; a folder that cannot be synced still holds the file.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

// The longest file name the folder's file system takes, in bytes.
std::size_t nameMax(const std::string& folder) {
    const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
}

// The first `limit` bytes of valid UTF-8 or fewer, never ending inside a character.
std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// "<holder>_<serial>.cer", or "<holder>.cer" without a serial, within `max` bytes: the holder
// is shortened first, the serial only when it does not fit alone.
std::string fileName(const std::string& holder, const std::string& serial, std::size_t max) {
    constexpr std::string_view kSuffix = ".cer";
    const std::size_t room = max > kSuffix.size() ? max - kSuffix.size() : 0;
    if (serial.empty()) return fmt::format("{}{}", utf8Prefix(holder, room), kSuffix);
    if (holder.size() + 1 + serial.size() <= room)
        return fmt::format("{}_{}{}", holder, serial, kSuffix);
    if (serial.size() + 1 < room) {
        const std::string_view kept = utf8Prefix(holder, room - serial.size() - 1);
        if (!kept.empty()) return fmt::format("{}_{}{}", kept, serial, kSuffix);
    }
    return fmt::format("{}{}", utf8Prefix(serial, room), kSuffix);
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string safeFileName(std::string_view text) {
    const std::string_view trimmed = util::TrimSpace(text);
    std::string out;
    out.reserve(trimmed.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(trimmed.data());
    const auto length = static_cast<std::int32_t>(trimmed.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && (u_isalpha(c) || u_isdigit(c) || c == '-' || c == '_')) {
            out.append(trimmed.substr(static_cast<std::size_t>(start),
                                      static_cast<std::size_t>(i - start)));
        } else {
            out += '_';
        }
    }
    if (out.empty()) return "certificate";
    return out;
}

exportResult exportCert(const CertRes& record) {
    auto decoded = parseCert(record);
    if (!decoded) return {{}, decoded.error()};
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return {{}, std::string("home folder unknown: HOME is not set")};
    std::string folder = home;
    if (const std::string downloads = fmt::format("{}/Downloads", folder); isFolder(downloads))
        folder = downloads;

    const std::string serial =
        firstNonEmpty({record.Serial, serialNumberHex(*decoded->x509, false)});
    const std::string name =
        fileName(safeFileName(holderName(record)),
                 serial.empty() ? std::string() : safeFileName(serial), nameMax(folder));
    exportResult result{fmt::format("{}/{}", folder, name), std::nullopt};
    result.error = replaceFile(folder, result.path, decoded->der);
    return result;
}

}  // namespace tavro::cert
