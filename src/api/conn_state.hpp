#pragma once
// Where one connection stands, shared by its thread and the connection cap: in its HTTP
// request, an open WebSocket that waits for its next message (idle), one with a message being
// read, handled or answered (busy), or closed to make room (evicted). The cap evicts only a
// connection in its request or idle; the thread's own moves and the cap's eviction are single
// atomic steps, so a connection that just woke for a message is never taken.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavro::api {

class ConnState {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Phase : std::uint8_t { request, idle, busy, evicted };

    ConnState() { BeginRequest(); }
    ConnState(const ConnState&) = delete;
    ConnState& operator=(const ConnState&) = delete;

    Phase Now() const { return phase_.load(std::memory_order_acquire); }
    bool Evicted() const { return Now() == Phase::evicted; }
    // When the current request or idle spell began.
    Clock::time_point Since() const {
        return Clock::time_point(Clock::duration(since_.load(std::memory_order_relaxed)));
    }

    // The connection's thread.
    void BeginRequest() { stamp(); }
    bool EnterWebSocket() { return move(Phase::request, Phase::busy); }
    // Idle since `at`: for a reply, when it began to go out, so that pages answered one after
    // the other are idle in that order however late their threads get here.
    bool GoIdle(Clock::time_point at = Clock::now()) {
        stamp(at);
        return move(Phase::busy, Phase::idle);
    }
    bool Wake() { return move(Phase::idle, Phase::busy); }
    // The thread waits for bytes the peer has not sent yet (set around each such wait).
    void AwaitPeer(bool waiting) { awaitingPeer_.store(waiting, std::memory_order_relaxed); }

    // The cap: a connection in its request whose thread is not waiting on its peer is held up by
    // this process (its thread not yet run, or reading what has come), not by a peer that holds a
    // slot without using it.
    bool AwaitsPeer() const { return awaitingPeer_.load(std::memory_order_relaxed); }

    // The cap: true when this call took the connection.
    bool Evict(Phase from) { return move(from, Phase::evicted); }

  private:
    void stamp(Clock::time_point at = Clock::now()) {
        since_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    }
    bool move(Phase from, Phase to) {
        return phase_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
    }

    std::atomic<Phase> phase_{Phase::request};
    std::atomic<Clock::rep> since_{0};
    std::atomic<bool> awaitingPeer_{false};
};

}  // namespace tavro::api
