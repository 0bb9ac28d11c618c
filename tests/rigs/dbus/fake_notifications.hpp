#pragma once
// A fake desktop notification service on a bus: it owns org.freedesktop.Notifications, serves
// Notify at /org/freedesktop/Notifications with the interface's exact signature (susssasa{sv}i,
// so a call with other argument types is refused by the bus library), and records every call
// before it answers. It can also refuse calls, leave them unanswered or answer the first one
// late. GetCapabilities answers the capabilities it was made with (or is refused, left
// unanswered or answered late) and is counted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavro::rig {

struct NotifyCall {
    std::string appName;
    std::uint32_t replacesId = 0;
    std::string appIcon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::size_t hintCount = 0;
    std::int32_t expireTimeout = 0;
};

enum class NotifyMode {
    Reply,   // answers with a new notification number
    Refuse,  // answers with org.freedesktop.DBus.Error.Failed
    Silent,  // never answers
    // Answers the first call only when the next one arrives, just before that one, so a client
    // that waits less than the gap between them has given up on it; answers later calls at once.
    Late,
};

class FakeNotificationServer {
  public:
    struct Options {
        std::vector<std::string> capabilities = {"body"};
        NotifyMode capabilitiesMode = NotifyMode::Reply;
    };

    // Connects to the bus at `address` and waits until it owns the service name (a server that
    // has just left may hold it for a moment). Throws sdbus::Error on failure.
    FakeNotificationServer(const std::string& address, Options options);
    explicit FakeNotificationServer(const std::string& address)
        : FakeNotificationServer(address, Options{}) {}
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    void SetMode(NotifyMode mode);
    // Every call received so far (also refused and unanswered ones), in order.
    std::vector<NotifyCall> Calls() const;
    void Clear();
    // How many GetCapabilities calls arrived (answered or not).
    std::size_t CapabilityQueries() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::rig
