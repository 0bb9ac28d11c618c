#pragma once
// Watches the sockets of connections whose handler call is running, and cancels a call once its
// peer has gone away (FIN, reset, error) or the server stops. One thread for all connections.

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

namespace tavro::api {

class PeerWatch {
  public:
    PeerWatch();
    ~PeerWatch();  // Stop(), then the thread's end
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

    // One handler call on a connection: its token fires when the peer goes away while the call
    // lives. Incoming data does not fire it, since a page may send its next message early.
    class Call {
      public:
        Call(Call&& other) noexcept;
        Call& operator=(Call&&) = delete;
        Call(const Call&) = delete;
        ~Call();
        std::stop_token Token() const { return source_.get_token(); }

      private:
        friend class PeerWatch;
        Call(PeerWatch* watch, int fd, std::uint64_t id, std::stop_source source)
            : watch_(watch), fd_(fd), id_(id), source_(std::move(source)) {}
        PeerWatch* watch_;
        int fd_;
        std::uint64_t id_;
        std::stop_source source_;
    };

    // Starts watching fd for one call. The descriptor must stay open until the call ends.
    Call Watch(int fd);

    // Cancels every call, now and from now on.
    void Stop();

  private:
    void run();
    void end(int fd, std::uint64_t id);

    int epoll_ = -1;
    int wake_ = -1;  // eventfd that ends the thread
    std::mutex mu_;
    std::unordered_map<std::uint64_t, std::stop_source> calls_;
    std::uint64_t nextId_ = 1;  // 0 is the wake-up descriptor
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace tavro::api
