#pragma once
// A call's cancellation that is watched for only once the call asks for it. Watching costs (the
// local API watches the page's connection for its close), so a call that never waits for long,
// on the user or on a device, never starts the watch.

#include <stop_token>
#include <utility>

namespace tavro::util {

class Cancellation {
  public:
    // Starts the watch for one call, and answers the same token however often it is asked. It
    // outlives every Cancellation made of it.
    class Watcher {
      public:
        virtual std::stop_token Watch() = 0;

      protected:
        ~Watcher() = default;
    };

    // Never fires.
    Cancellation() = default;
    explicit Cancellation(Watcher& watcher) : watcher_(&watcher) {}
    // A token that is watched already.
    Cancellation(std::stop_token token) : token_(std::move(token)) {}  // NOLINT: implicit

    // The token, watched from now on.
    std::stop_token Token() {
        if (watcher_ != nullptr) {
            token_ = watcher_->Watch();
            watcher_ = nullptr;
        }
        return token_;
    }

  private:
    Watcher* watcher_ = nullptr;
    std::stop_token token_;
};

}  // namespace tavro::util
