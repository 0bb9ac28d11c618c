#pragma once
// One running instance per user: an exclusive flock on instance.lock in the user's own instance
// folder (InstanceDir), held for the life of the process.

#include <expected>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace tavro::platform {

// Keeps the lock file open, and so the lock held, while it lives. Start-up keeps it until the
// process exits; the system releases the lock then, also after a crash.
class InstanceLock {
  public:
    // True when this process holds the lock, and also when the lock file could not be opened,
    // its folder included (the instance then runs as if it held it). False when another process
    // holds it.
    bool MayRun() const noexcept { return mayRun_; }
    bool Holds() const noexcept { return static_cast<bool>(file_); }

  private:
    friend InstanceLock AcquireSingleInstance(std::string_view name);
    InstanceLock(bool mayRun, UniqueFd file) : mayRun_(mayRun), file_(std::move(file)) {}
    bool mayRun_;
    UniqueFd file_;
};

// The lock file's path, <InstanceDir(name)>/instance.lock, after making and checking its folder.
std::expected<std::string, std::string> LockFilePath(std::string_view name);

InstanceLock AcquireSingleInstance(std::string_view name);

}  // namespace tavro::platform
