#include "cert/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "cert/details.hpp"
#include "cert/expiry.hpp"
#include "util/text.hpp"

namespace tavro::cert {
namespace {

std::string errnoText(std::string_view op, const std::string& path, int err) {
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Creates or truncates the file and writes all bytes; the error text on failure.
std::optional<std::string> writeFile(const std::string& path, std::span<const std::uint8_t> data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errnoText("open", path, errno);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return errnoText("write", path, err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return errnoText("close", path, errno);
    return std::nullopt;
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
    const std::string name = serial.empty() ? safeFileName(holderName(record))
                                            : fmt::format("{}_{}", safeFileName(holderName(record)),
                                                          safeFileName(serial));
    exportResult result{fmt::format("{}/{}.cer", folder, name), std::nullopt};
    result.error = writeFile(result.path, decoded->der);
    return result;
}

}  // namespace tavro::cert
