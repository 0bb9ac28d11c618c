#pragma once
// The shutdown context: a one-way "the agent is ending" flag that every long-lived part of the
// process can wait on or hook into. Start-up makes a root that the first SIGINT ends, and a
// child of it that the desktop's quit actions end.
//
// Copies share one state, so a copy handed to a thread ends together with the original.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace tavro {

class ShutdownContext {
  public:
    // Keeps a callback registered while it lives; destroying it unregisters the callback (and
    // waits for it when it is running on another thread).
    using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;

    // A root context: it ends only through Cancel.
    ShutdownContext();

    // A context that ends when this one ends, or earlier through its own Cancel, which leaves
    // this one running.
    ShutdownContext Child() const;

    // Ends the context and its children. Only the first call has an effect.
    void Cancel() const;

    bool Done() const;
    // Requested when the context ends; for cancellable waits (std::condition_variable_any).
    std::stop_token Token() const;

    // Blocks until the context has ended.
    void Wait() const;
    // Blocks until the context has ended or the time is up; true when it has ended.
    bool WaitFor(std::chrono::nanoseconds timeout) const;

    // Calls fn once when the context ends: on the thread that ends it, or at once on this
    // thread when it already has.
    [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  private:
    struct State;
    explicit ShutdownContext(std::shared_ptr<State> state) : s_(std::move(state)) {}
    std::shared_ptr<State> s_;
};

// Blocks SIGINT in the calling thread, so that every thread started from it afterwards has it
// blocked too, and makes sure the signal is not ignored (a start from a shell script in the
// background inherits it ignored). Call first thing in main, before any thread exists; a SIGINT
// that arrives before the watcher runs stays pending for it.
std::expected<void, std::string> BlockInterrupt();

// Takes SIGINT on a thread of its own with sigwait: the first one ends the context, every later
// one is taken and dropped, so it neither ends the process nor shortens the orderly end.
// Requires BlockInterrupt in every thread of the process.
class InterruptWatcher {
  public:
    explicit InterruptWatcher(ShutdownContext ctx);
    // Ends the watcher thread; SIGINT then stays pending until the process ends.
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    // How many SIGINTs the watcher has taken so far.
    int Taken() const;

  private:
    struct State;
    std::shared_ptr<State> s_;
    std::thread thread_;
};

}  // namespace tavro
