#pragma once
// The local API's handler calls in flight, and a gate that holds new ones back so that the
// process can replace itself without cutting a request short, or cutting only those that cannot
// finish.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/call_gate.hpp"

namespace tavro::app {

class RequestGate {
    // A request's type and step; none until the handler says.
    struct Kind {
        std::uint64_t type;
        std::uint64_t step;
    };
    using Gate = util::CallGate<std::optional<Kind>>;

  public:
    // One call in flight, from its start to its end.
    class Call {
      public:
        // What the call is, for the warning of a restart that cuts it short; the handler says it
        // once it knows. Kept as numbers: only a restart that cuts the call short needs a text.
        void Name(std::uint64_t type, std::uint64_t step) { call_.Set(Kind{type, step}); }

      private:
        friend class RequestGate;
        // Waits while the gate is closed: a call that starts then could be cut by the exec
        // half-way through its device work.
        explicit Call(Gate& gate) : call_(gate, std::nullopt) {}

        Gate::Call call_;
    };

    // The handler, counted while each call runs; it gets its Call before the other arguments.
    // While the gate is closed a new call waits for it to open.
    template <class Handler>
    auto Counted(Handler handler) {
        return [this, handler = std::move(handler)](auto&&... args) {
            Call call(gate_);
            return handler(call, std::forward<decltype(args)>(args)...);
        };
    }

    // Holds new calls back and waits at most `bound` for the calls in flight to end. Returns the
    // names of those still running then, empty when all have ended. The gate stays closed until
    // Open.
    std::vector<std::string> Close(std::chrono::milliseconds bound) {
        std::vector<std::string> names;
        for (const auto& kind : gate_.Close(bound)) {
            names.push_back(kind ? fmt::format("type {} step {}", kind->type, kind->step)
                                 : std::string("unnamed call"));
        }
        return names;
    }

    // Lets the held calls in.
    void Open() { gate_.Open(); }

  private:
    Gate gate_;
};

}  // namespace tavro::app
