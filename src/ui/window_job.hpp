#pragma once
// Work for a window that must not run on the GUI thread (a device operation, a file write). It
// runs on the background pool; its result comes back on the GUI thread, and only to a window that
// is still open. Until the work has ended, it is counted among the Application's open windows
// under its own name, so Application::Wait outlasts it, or names it when a deadline passes.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "ui/application.hpp"
#include "ui/thread_pools.hpp"
#include "ui/window.hpp"

namespace tavro::ui {

// One entry in the Application's open-window count, held while it lives; any thread.
class JobCount {
  public:
    JobCount(Application& app, std::string name);
    ~JobCount();
    JobCount(const JobCount&) = delete;
    JobCount& operator=(const JobCount&) = delete;

  private:
    Application& app_;
    const std::string name_;
};

// GUI thread. Runs work() on the background pool, then deliver(window, result) on the GUI thread
// while the window is open; a window closed meanwhile never hears of it. work must not throw:
// it turns its failures into its result. Neither runs after the job's count has ended, which is
// once the result was delivered or dropped.
template <typename Work, typename Deliver>
void StartWindowJob(Window& window, std::string name, Work work, Deliver deliver) {
    using Result = std::invoke_result_t<Work&>;
    // The result passes under a mutex of ours: what the work did happens before what the GUI
    // thread does with it, also for ThreadSanitizer, which cannot see Qt's own locks.
    struct Handoff {
        std::mutex mu;
        std::optional<Result> result;
    };
    auto count = std::make_shared<JobCount>(window.App(), std::move(name));
    // Shared: the pool and the GUI queue take only copyable calls.
    auto state = std::make_shared<std::pair<Work, Deliver>>(std::move(work), std::move(deliver));
    auto handoff = std::make_shared<Handoff>();
    RunInBackground([count, state, handoff, weak = window.weak_from_this()]() mutable {
        Result result = state->first();
        {
            std::lock_guard lock(handoff->mu);
            handoff->result.emplace(std::move(result));
        }
        // The posted call holds the window weakly: the last handle of a window is never dropped
        // off the GUI thread.
        postToGui([count = std::move(count), state = std::move(state), handoff = std::move(handoff),
                   weak = std::move(weak)]() mutable {
            // Qt may destroy the posted call on the thread that posted it, once this has run:
            // what it holds ends here, on the GUI thread, while the Application is sure to live.
            const auto counted = std::move(count);
            const auto job = std::move(state);
            const auto passed = std::move(handoff);
            std::optional<Result> result;
            {
                std::lock_guard lock(passed->mu);
                result = std::move(passed->result);
            }
            if (auto window = weak.lock(); window && window->IsOpen() && result)
                job->second(*window, std::move(*result));
        });
    });
}

}  // namespace tavro::ui
