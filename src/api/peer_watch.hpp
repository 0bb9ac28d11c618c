#pragma once
// Watches the connections whose handler call has asked for its cancellation, and cancels a call
// once its page has gone: its peer hung up (FIN, reset, error), a close frame came, or the server
// stops. Browsers leave a page with a close frame first (`ws.close()`, navigation) and then hold
// the TCP connection for up to a minute, so the close frame is what tells. Data frames do not
// count: a page may send its next message early, and it stays unread until the call's reply is
// written. One thread for all connections; a call that never asks costs nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "api/frame_scan.hpp"
#include "util/cancellation.hpp"

namespace tavro::api {

class PeerWatch {
    struct Entry;

  public:
    PeerWatch();
    ~PeerWatch();  // Stop(), then the thread's end
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

    // One handler call on a connection, made on the connection's thread while nothing reads the
    // descriptor: `read` holds the frames read from it so far, and what is still to read follows
    // them in the socket's receive queue. The descriptor must stay open while the call lives.
    class Call final : public util::Cancellation::Watcher {
      public:
        Call(PeerWatch& watch, int fd, const FrameScan& read)
            : watch_(watch), fd_(fd), read_(read) {}
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        // Starts watching, once; the same token after.
        std::stop_token Watch() override;

      private:
        PeerWatch& watch_;
        int fd_;
        const FrameScan& read_;
        std::stop_source source_{std::nostopstate};
        std::shared_ptr<Entry> entry_;
        std::uint64_t id_ = 0;
        bool added_ = false;  // to the epoll set
    };

    // Cancels every call, now and from now on.
    void Stop();

  private:
    struct Entry {
        Entry(int fd, const FrameScan& read, std::stop_source source)
            : fd(fd), scan(read), source(std::move(source)) {}
        std::mutex mu;
        const int fd;
        FrameScan scan;          // the stream up to the end of what was peeked
        std::size_t peeked = 0;  // bytes of the receive queue scanned already
        std::stop_source source;
        bool ended = false;  // the call is over and the descriptor no longer ours
    };

    void run();
    // Follows what came into the entry's receive queue, without taking it; true once a close
    // frame is among it.
    static bool closeArrived(Entry& entry);

    int epoll_ = -1;
    int wake_ = -1;  // eventfd that ends the thread
    std::mutex mu_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> calls_;
    std::uint64_t nextId_ = 1;  // 0 is the wake-up descriptor
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace tavro::api
