#pragma once
// The local API's handler calls in flight, and a gate that holds new ones back so that the
// process can replace itself without cutting a request short.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace tavro::app {

class RequestGate {
  public:
    // How long a call waits at a closed gate before it runs anyway.
    explicit RequestGate(std::chrono::milliseconds hold = std::chrono::seconds(5)) : hold_(hold) {}

    // The handler, counted while each call runs.
    template <class Handler>
    auto Counted(Handler handler) {
        return [this, handler = std::move(handler)](auto&&... args) {
            const Pass pass(*this);
            return handler(std::forward<decltype(args)>(args)...);
        };
    }

    // Holds new calls back and returns once none is in flight.
    void Close() {
        std::unique_lock lock(mu_);
        closed_ = true;
        idle_.wait(lock, [this] { return inFlight_ == 0; });
    }

    // Lets the held calls in.
    void Open() {
        const std::lock_guard lock(mu_);
        closed_ = false;
        open_.notify_all();
    }

  private:
    class Pass {
      public:
        explicit Pass(RequestGate& gate) : gate_(gate) {
            std::unique_lock lock(gate_.mu_);
            gate_.open_.wait_for(lock, gate_.hold_, [this] { return !gate_.closed_; });
            ++gate_.inFlight_;
        }
        ~Pass() {
            const std::lock_guard lock(gate_.mu_);
            if (--gate_.inFlight_ == 0) gate_.idle_.notify_all();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

      private:
        RequestGate& gate_;
    };

    const std::chrono::milliseconds hold_;
    std::mutex mu_;
    std::condition_variable open_;
    std::condition_variable idle_;
    int inFlight_ = 0;
    bool closed_ = false;
};

}  // namespace tavro::app
