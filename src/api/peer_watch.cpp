#include "api/peer_watch.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tavro::api {

namespace {
constexpr std::uint64_t kWakeId = 0;
}

PeerWatch::PeerWatch() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) {
        const int err = errno;
        if (epoll_ >= 0) ::close(epoll_);
        if (wake_ >= 0) ::close(wake_);
        throw std::system_error(err, std::system_category(), "peer watch");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { run(); });
}

PeerWatch::~PeerWatch() {
    Stop();
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
}

PeerWatch::Call PeerWatch::Watch(int fd) {
    std::stop_source source;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        if (stopped_) {
            source.request_stop();
            return Call(this, -1, 0, std::move(source));
        }
        id = nextId_++;
        calls_.emplace(id, source);
    }
    // One-shot: a hang-up fires once and is not reported again while the call ends. Adding a
    // descriptor whose peer has already gone reports it at once.
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;  // EPOLLHUP and EPOLLERR are always reported
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) fd = -1;  // still cancelled at Stop
    return Call(this, fd, id, std::move(source));
}

void PeerWatch::end(int fd, std::uint64_t id) {
    if (fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mu_);
    calls_.erase(id);
}

void PeerWatch::Stop() {
    std::vector<std::stop_source> all;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& [id, source] : calls_) all.push_back(source);
    }
    // Outside the lock: a token's callbacks may take their time.
    for (auto& source : all) source.request_stop();
}

void PeerWatch::run() {
    epoll_event events[32];
    for (;;) {
        const int n = ::epoll_wait(epoll_, events, 32, -1);
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kWakeId) {
                std::lock_guard lock(mu_);
                if (stopped_) return;
                continue;
            }
            std::stop_source source = std::stop_source(std::nostopstate);
            {
                std::lock_guard lock(mu_);
                const auto it = calls_.find(id);
                if (it == calls_.end()) continue;  // the call ended meanwhile
                source = it->second;
            }
            source.request_stop();
        }
    }
}

PeerWatch::Call::Call(Call&& other) noexcept
    : watch_(other.watch_), fd_(other.fd_), id_(other.id_), source_(std::move(other.source_)) {
    other.watch_ = nullptr;
}

PeerWatch::Call::~Call() {
    if (watch_ != nullptr && id_ != 0) watch_->end(fd_, id_);
}

}  // namespace tavro::api
