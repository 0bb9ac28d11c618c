#pragma once
// The local API's handler calls in flight, and a gate that holds new ones back so that the
// process can replace itself without cutting a request short, or cutting only those that cannot
// finish.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavro::app {

class RequestGate {
    // A request's type and step.
    struct Kind {
        std::uint64_t type;
        std::uint64_t step;
    };

  public:
    // One call in flight, from its start to its end.
    class Call {
      public:
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        ~Call() {
            const std::lock_guard lock(gate_.mu_);
            gate_.inFlight_.erase(entry_);
            if (gate_.inFlight_.empty()) gate_.idle_.notify_all();
        }

        // What the call is, for the warning of a restart that cuts it short; the handler says it
        // once it knows. Kept as numbers: only a restart that cuts the call short needs a text.
        void Name(std::uint64_t type, std::uint64_t step) {
            const std::lock_guard lock(gate_.mu_);
            *entry_ = Kind{type, step};
        }

      private:
        friend class RequestGate;
        // Waits while the gate is closed: a call that starts then could be cut by the exec
        // half-way through its device work.
        explicit Call(RequestGate& gate) : gate_(gate) {
            std::unique_lock lock(gate_.mu_);
            gate_.open_.wait(lock, [this] { return !gate_.closed_; });
            entry_ = gate_.inFlight_.emplace(gate_.inFlight_.end());
        }

        RequestGate& gate_;
        std::list<std::optional<Kind>>::iterator entry_;
    };

    // The handler, counted while each call runs; it gets its Call before the other arguments.
    // While the gate is closed a new call waits for it to open.
    template <class Handler>
    auto Counted(Handler handler) {
        return [this, handler = std::move(handler)](auto&&... args) {
            Call call(*this);
            return handler(call, std::forward<decltype(args)>(args)...);
        };
    }

    // Holds new calls back and waits at most `bound` for the calls in flight to end. Returns the
    // names of those still running then, empty when all have ended. The gate stays closed until
    // Open.
    std::vector<std::string> Close(std::chrono::milliseconds bound) {
        std::unique_lock lock(mu_);
        closed_ = true;
        idle_.wait_for(lock, bound, [this] { return inFlight_.empty(); });
        std::vector<std::string> names;
        for (const auto& kind : inFlight_) {
            names.push_back(kind ? fmt::format("type {} step {}", kind->type, kind->step)
                                 : std::string("unnamed call"));
        }
        return names;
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
    std::list<std::optional<Kind>> inFlight_;  // the calls in flight, named once they say
    bool closed_ = false;
};

}  // namespace tavro::app
