/*
 * Implements a shared cancellation flag and SIGINT handling. Every copy of a ShutdownContext
 * points at one State whose stop_source is the flag, and the waits and callbacks all hang off that
 * source's token. Child links a new State to its parent's token, so ending the parent ends the
 * child but not the other way round. BlockInterrupt must run in main before any thread starts.
 * After that, the InterruptWatcher thread is the only place SIGINT is taken, and it turns the
 * signal into Cancel.
 */
#include "service/shutdown.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tavro {

struct ShutdownContext::State {
    std::stop_source source;
    // A child's link to its parent; destroyed with the child, which unregisters it.
    Registration parentLink;
    std::mutex mu;
    std::condition_variable_any cv;
};

ShutdownContext::ShutdownContext() : s_(std::make_shared<State>()) {}

ShutdownContext ShutdownContext::Child() const {
    auto child = std::make_shared<State>();
    // A raw pointer, not the shared_ptr: parentLink is stored inside this State, so capturing the
    // shared_ptr would make the State own itself and never be freed. The pointer stays valid
    // because the callback is unregistered when the State is destroyed.
    State* raw = child.get();
    child->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
        s_->source.get_token(), std::function<void()>([raw] { raw->source.request_stop(); }));
    return ShutdownContext(std::move(child));
}

void ShutdownContext::Cancel() const {
    s_->source.request_stop();
}

bool ShutdownContext::Done() const {
    return s_->source.stop_requested();
}

std::stop_token ShutdownContext::Token() const {
    return s_->source.get_token();
}

void ShutdownContext::Wait() const {
    std::unique_lock lock(s_->mu);
    // The predicate is always false, so spurious wake-ups go back to waiting. Only a stop request
    // on the token ends this wait.
    s_->cv.wait(lock, s_->source.get_token(), [] { return false; });
}

bool ShutdownContext::WaitFor(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, s_->source.get_token(), timeout, [] { return false; });
    // With an always-false predicate, wait_for returns false both on time-out and on stop, so the
    // result is read from the source instead.
    return s_->source.stop_requested();
}

ShutdownContext::Registration ShutdownContext::OnDone(std::function<void()> fn) const {
    return std::make_unique<std::stop_callback<std::function<void()>>>(s_->source.get_token(),
                                                                       std::move(fn));
}

namespace {

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

std::expected<void, std::string> BlockInterrupt() {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0) {
        return std::unexpected(std::string("sigaction: ") + std::strerror(errno));
    }
    // An ignored signal is dropped before sigwait can take it.
    if (current.sa_handler == SIG_IGN) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        if (sigaction(SIGINT, &dfl, nullptr) != 0) {
            return std::unexpected(std::string("sigaction: ") + std::strerror(errno));
        }
    }
    const sigset_t set = interruptSet();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return std::unexpected(std::string("pthread_sigmask: ") + std::strerror(rc));
    }
    return {};
}

struct InterruptWatcher::State {
    explicit State(ShutdownContext c) : ctx(std::move(c)) {}
    ShutdownContext ctx;
    std::atomic<bool> stopping{false};
    std::atomic<int> taken{0};
};

InterruptWatcher::InterruptWatcher(ShutdownContext ctx)
    : s_(std::make_shared<State>(std::move(ctx))) {
    thread_ = std::thread([s = s_] {
        const sigset_t set = interruptSet();
        // sigwait needs the signal blocked in the waiting thread. Blocking it here also covers a
        // watcher started from a thread that did not block it.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        for (;;) {
            int sig = 0;
            // A failed sigwait is simply retried.
            if (sigwait(&set, &sig) != 0) continue;
            // The destructor wakes the thread with a SIGINT of its own.
            if (s->stopping.load()) return;
            // Every SIGINT is counted, the first included. Cancel acts only on the first, so later
            // ones are counted and dropped.
            s->taken.fetch_add(1);
            s->ctx.Cancel();
        }
    });
}

InterruptWatcher::~InterruptWatcher() {
    // The flag must be set before the signal is sent; otherwise the thread would count the wake-up
    // signal and cancel the context.
    s_->stopping.store(true);
    pthread_kill(thread_.native_handle(), SIGINT);
    thread_.join();
}

int InterruptWatcher::Taken() const {
    return s_->taken.load();
}

}  // namespace tavro
