#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform/folders.hpp"

namespace tavro::platform {

std::expected<std::string, std::string> LockFilePath(std::string_view name) {
    auto dir = InstanceDir(name);
    if (!dir) return std::unexpected(dir.error());
    return *dir + "/instance.lock";
}

InstanceLock AcquireSingleInstance(std::string_view name) {
    const auto path = LockFilePath(name);
    if (!path) return InstanceLock(true, UniqueFd());
    // Close-on-exec: a child (a browser started by the opener) must not keep the lock alive.
    // No link is followed and nothing but a plain file is locked, whatever lies at the path.
    UniqueFd file(
        ::open(path->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return InstanceLock(true, UniqueFd());
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return InstanceLock(false, UniqueFd());
    return InstanceLock(true, std::move(file));
}

}  // namespace tavro::platform
