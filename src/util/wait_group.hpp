#pragma once
// A counter that waiters block on until it is back at zero. Any thread.

#include <condition_variable>
#include <mutex>

namespace tavro::util {

class WaitGroup {
  public:
    void Add(int n) {
        std::lock_guard lock(mu_);
        count_ += n;
        if (count_ <= 0) zero_.notify_all();
    }
    void Done() { Add(-1); }
    void Wait() {
        std::unique_lock lock(mu_);
        zero_.wait(lock, [this] { return count_ <= 0; });
    }

  private:
    std::mutex mu_;
    std::condition_variable zero_;
    int count_ = 0;
};

}  // namespace tavro::util
