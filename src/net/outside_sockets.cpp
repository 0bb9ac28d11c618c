/*
 * Keeps one process-wide, mutex-guarded set of socket descriptors that EndOutsideConnections shuts
 * down all at once. Callers register their own sockets directly; OutsideSocketCopy registers a
 * duplicate it owns and unregisters it before closing it.
 */
#include "net/outside_sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

namespace tavro::net {

namespace {

struct Registry {
    std::mutex mu;
    std::set<int> fds;
};

// A function-local static, so the registry exists on first use whatever order other statics start
// in.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void AddOutsideSocket(int fd) {
    if (fd < 0) return;
    Registry& r = registry();
    const std::lock_guard lock(r.mu);
    r.fds.insert(fd);
}

void RemoveOutsideSocket(int fd) {
    Registry& r = registry();
    const std::lock_guard lock(r.mu);
    r.fds.erase(fd);
}

void EndOutsideConnections() {
    Registry& r = registry();
    const std::lock_guard lock(r.mu);
    for (const int fd : r.fds) ::shutdown(fd, SHUT_RDWR);
}

// A negative fd, or a failed F_DUPFD_CLOEXEC (which returns -1), leaves fd_ at -1, and
// AddOutsideSocket ignores that.
OutsideSocketCopy::OutsideSocketCopy(int fd) : fd_(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    AddOutsideSocket(fd_);
}

OutsideSocketCopy::~OutsideSocketCopy() {
    reset();
}

OutsideSocketCopy::OutsideSocketCopy(OutsideSocketCopy&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

OutsideSocketCopy& OutsideSocketCopy::operator=(OutsideSocketCopy&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void OutsideSocketCopy::reset() noexcept {
    if (fd_ < 0) return;
    // Unregister before close, so the number has left the set by the time the kernel may reuse it.
    RemoveOutsideSocket(fd_);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace tavro::net
