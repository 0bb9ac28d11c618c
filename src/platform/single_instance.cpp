#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include "platform/folders.hpp"

namespace tavro::platform {

std::string LockFilePath(std::string_view name) {
    return fmt::format("{}/{}.lock", TempDir(), name);
}

InstanceLock AcquireSingleInstance(std::string_view name) {
    const std::string path = LockFilePath(name);
    // Close-on-exec: a child (a browser started by the opener) must not keep the lock alive.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!file) return InstanceLock(true, UniqueFd());
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return InstanceLock(false, UniqueFd());
    return InstanceLock(true, std::move(file));
}

}  // namespace tavro::platform
