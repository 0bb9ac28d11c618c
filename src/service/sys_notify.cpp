#include "service/sys_notify.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "log/log.hpp"

namespace tavro {

namespace {

constexpr const char* kDestination = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Тоон гарын үсэг";
constexpr const char* kAppIcon = "tavro-sign";

// Errors after which the connection is of no further use.
bool connectionLost(const sdbus::Error& e) {
    const std::string& name = e.getName();
    return name == "System.Error.ENOTCONN" || name == "System.Error.ECONNRESET" ||
           name == "System.Error.EPIPE";
}

}  // namespace

struct DesktopNotifier::Impl {
    std::chrono::milliseconds replyTimeout;
    std::mutex mu;  // guards the connection and the proxy, held for a whole call
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;

    bool connect() {
        if (proxy) return true;
        try {
            // Only the environment's session bus: the library's factory for an explicit address
            // leaks its bus object whenever the connection cannot be made.
            connection = sdbus::createSessionBusConnection();
            proxy = sdbus::createProxy(*connection, kDestination, kObjectPath);
            return true;
        } catch (const sdbus::Error&) {
            proxy.reset();
            connection.reset();
            return false;
        }
    }

    void drop() {
        proxy.reset();
        connection.reset();
    }
};

DesktopNotifier::DesktopNotifier(std::chrono::milliseconds replyTimeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->replyTimeout = replyTimeout;
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::Notify(std::string_view title, std::string_view body) {
    std::lock_guard lock(impl_->mu);
    if (!impl_->connect()) return;
    try {
        auto call = impl_->proxy->createMethodCall(kInterface, "Notify");
        call << std::string(kAppName) << std::uint32_t{0} << std::string(kAppIcon)
             << std::string(title) << std::string(body) << std::vector<std::string>{}
             << std::map<std::string, sdbus::Variant>{} << std::int32_t{-1};
        // The notification number of the reply is not needed.
        (void)impl_->proxy->callMethod(
            call, std::chrono::duration_cast<std::chrono::microseconds>(impl_->replyTimeout));
    } catch (const sdbus::Error& e) {
        log::Debug("desktop notification failed", {{"error", std::string(e.what())}});
        if (connectionLost(e)) impl_->drop();
    }
}

void sysNotify(std::string_view title, std::string_view body) {
    static DesktopNotifier notifier;
    notifier.Notify(title, body);
}

}  // namespace tavro
