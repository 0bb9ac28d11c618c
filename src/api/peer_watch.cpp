#include "api/peer_watch.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "util/secret.hpp"

namespace tavro::api {

namespace {
constexpr std::uint64_t kWakeId = 0;

// The most of a receive queue looked through for a close frame. A page's early messages fill
// the queue before a close frame behind them could be seen; past this, only its hang-up tells.
constexpr std::size_t kPeekLimit = std::size_t{8} << 20;

// Wipes what it held: an early message may carry a PIN.
struct PeekBuffer {
    explicit PeekBuffer(std::size_t n) : bytes(std::make_unique<unsigned char[]>(n)), size(n) {}
    ~PeekBuffer() { util::WipeMemory(bytes.get(), size); }
    PeekBuffer(const PeekBuffer&) = delete;
    PeekBuffer& operator=(const PeekBuffer&) = delete;
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size;
};
}  // namespace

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

std::stop_token PeerWatch::Call::Watch() {
    if (source_.stop_possible()) return source_.get_token();
    source_ = std::stop_source();
    // A close frame read with the request, or before it: the page has gone already.
    if (read_.SawClose()) {
        source_.request_stop();
        return source_.get_token();
    }
    entry_ = std::make_shared<Entry>(fd_, read_, source_);
    {
        std::lock_guard lock(watch_.mu_);
        if (watch_.stopped_) {
            source_.request_stop();
            return source_.get_token();
        }
        id_ = watch_.nextId_++;
        watch_.calls_.emplace(id_, entry_);
    }
    // Edge-triggered: each arrival is looked at once; a hang-up is reported once. Adding a
    // descriptor that has data waiting, or whose peer has gone already, reports it at once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;  // EPOLLHUP and EPOLLERR are always reported
    ev.data.u64 = id_;
    added_ = ::epoll_ctl(watch_.epoll_, EPOLL_CTL_ADD, fd_, &ev) == 0;  // else cancelled at Stop
    return source_.get_token();
}

PeerWatch::Call::~Call() {
    if (id_ == 0) return;
    if (added_) ::epoll_ctl(watch_.epoll_, EPOLL_CTL_DEL, fd_, nullptr);
    {
        std::lock_guard lock(watch_.mu_);
        watch_.calls_.erase(id_);
    }
    // Waits for a look at the queue that is under way: the descriptor is closed after the call.
    std::lock_guard lock(entry_->mu);
    entry_->ended = true;
}

void PeerWatch::Stop() {
    std::vector<std::stop_source> all;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& [id, entry] : calls_) all.push_back(entry->source);
    }
    // Outside the lock: a token's callbacks may take their time.
    for (auto& source : all) source.request_stop();
}

bool PeerWatch::closeArrived(Entry& entry) {
    std::lock_guard lock(entry.mu);
    if (entry.ended) return false;
    int queued = 0;
    if (::ioctl(entry.fd, FIONREAD, &queued) != 0 || queued <= 0) return false;
    const std::size_t want = std::min(static_cast<std::size_t>(queued), kPeekLimit);
    if (want <= entry.peeked) return false;
    PeekBuffer buffer(want);
    const ssize_t n = ::recv(entry.fd, buffer.bytes.get(), want, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0 || static_cast<std::size_t>(n) <= entry.peeked) return false;
    entry.scan.Feed(buffer.bytes.get() + entry.peeked, static_cast<std::size_t>(n) - entry.peeked);
    entry.peeked = static_cast<std::size_t>(n);
    return entry.scan.SawClose();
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
            std::shared_ptr<Entry> entry;
            {
                std::lock_guard lock(mu_);
                const auto it = calls_.find(id);
                if (it == calls_.end()) continue;  // the call ended meanwhile
                entry = it->second;
            }
            const bool gone = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
            if (gone || ((events[i].events & EPOLLIN) != 0 && closeArrived(*entry)))
                entry->source.request_stop();
        }
    }
}

}  // namespace tavro::api
