#pragma once
// Calls in flight, and a gate that holds new ones back: a way out of the process that must not cut
// a call short, or must know which ones it cuts, closes the gate and waits for those in flight.
// Any thread.

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace tavro::util {

// `Entry` says what a call is; a call may change its own entry while it runs.
template <class Entry>
class CallGate {
  public:
    // One call in flight, from its start to its end.
    class Call {
      public:
        // Waits while the gate is closed: a call that starts then could be cut half-way through.
        Call(CallGate& gate, Entry entry) : gate_(gate) {
            std::unique_lock lock(gate_.mu_);
            gate_.open_.wait(lock, [this] { return !gate_.closed_; });
            entry_ = gate_.inFlight_.insert(gate_.inFlight_.end(), std::move(entry));
        }
        ~Call() {
            const std::lock_guard lock(gate_.mu_);
            gate_.inFlight_.erase(entry_);
            if (gate_.inFlight_.empty()) gate_.idle_.notify_all();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        void Set(Entry entry) {
            const std::lock_guard lock(gate_.mu_);
            *entry_ = std::move(entry);
        }

      private:
        CallGate& gate_;
        typename std::list<Entry>::iterator entry_;
    };

    // Holds new calls back and waits at most `bound` for the calls in flight to end. Returns the
    // entries of those still running then, empty when all have ended. The gate stays closed
    // until Open.
    std::vector<Entry> Close(std::chrono::milliseconds bound) {
        std::unique_lock lock(mu_);
        closed_ = true;
        idle_.wait_for(lock, bound, [this] { return inFlight_.empty(); });
        return {inFlight_.begin(), inFlight_.end()};
    }

    // Lets the held calls in.
    void Open() {
        const std::lock_guard lock(mu_);
        closed_ = false;
        open_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable open_;
    std::condition_variable idle_;
    std::list<Entry> inFlight_;
    bool closed_ = false;
};

}  // namespace tavro::util
