#include "service/sys_notify.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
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
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// Errors after which the connection is of no further use.
bool connectionLost(const sdbus::Error& e) {
    const std::string& name = e.getName();
    return name == "System.Error.ENOTCONN" || name == "System.Error.ECONNRESET" ||
           name == "System.Error.EPIPE";
}

// Errors that mean the server gave no answer in time (sd-bus's own time-out) or left the bus
// without one: they say nothing of its capabilities.
bool unanswered(const sdbus::Error& e) {
    const std::string& name = e.getName();
    return name == "org.freedesktop.DBus.Error.Timeout" ||
           name == "org.freedesktop.DBus.Error.NoReply";
}

// What is left until the deadline, at least a millisecond: a zero wait means the library's
// default of 25 seconds.
std::chrono::microseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    return std::max<microseconds>(duration_cast<microseconds>(deadline - steady_clock::now()),
                                  milliseconds(1));
}

// Plain text as body markup reads it: the text as it stands, no tags, no entities.
std::string escapeMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

struct DesktopNotifier::Impl {
    std::chrono::milliseconds replyTimeout;
    std::mutex mu;  // guards everything below, held for a whole call
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;     // the notification service
    std::unique_ptr<sdbus::IProxy> busProxy;  // the bus, for the service name's owner
    // The connection (unique name) whose answer to the capabilities question is remembered, and
    // whether it renders markup in bodies; empty while no answer is: before the first, and after
    // a question that went unanswered.
    std::string askedOwner;
    bool bodyMarkup = false;

    bool connect() {
        if (proxy) return true;
        try {
            // Only the environment's session bus: the library's factory for an explicit address
            // leaks its bus object whenever the connection cannot be made.
            connection = sdbus::createSessionBusConnection();
            proxy = sdbus::createProxy(*connection, kDestination, kObjectPath);
            busProxy = sdbus::createProxy(*connection, kBusName, kBusPath);
            return true;
        } catch (const sdbus::Error&) {
            drop();
            return false;
        }
    }

    // Unique names start over on a new bus, so what was asked goes with the connection.
    void drop() {
        busProxy.reset();
        proxy.reset();
        connection.reset();
        askedOwner.clear();
        bodyMarkup = false;
    }

    // The unique name that owns the service name now; empty when none does yet (the bus may
    // start a server on demand) or the bus does not say. Throws only for a lost connection.
    std::string currentOwner(std::chrono::steady_clock::time_point deadline) {
        try {
            auto call = busProxy->createMethodCall(kBusName, "GetNameOwner");
            call << std::string(kDestination);
            auto reply = busProxy->callMethod(call, timeLeft(deadline));
            std::string owner;
            reply >> owner;
            return owner;
        } catch (const sdbus::Error& e) {
            if (connectionLost(e)) throw;
            return {};
        }
    }

    // Whether bodies go out as markup: the server's capabilities, asked the first time, again
    // whenever another connection owns the service name, and again after a question that got no
    // answer; both questions share one reply timeout. An error reply (no such method, a refusal)
    // is an answer: plain text, remembered like a list. A time-out, or a server that leaves
    // without answering, leaves nothing remembered, and that notice goes out escaped: nearly every
    // server renders markup, and a stray "&amp;" does less harm than a holder's name taken as
    // markup. Throws only for a lost connection.
    bool markupBodies() {
        const auto deadline = std::chrono::steady_clock::now() + replyTimeout;
        const std::string owner = currentOwner(deadline);
        if (!owner.empty() && owner == askedOwner) return bodyMarkup;
        askedOwner.clear();
        bodyMarkup = false;
        try {
            auto call = proxy->createMethodCall(kInterface, "GetCapabilities");
            auto reply = proxy->callMethod(call, timeLeft(deadline));
            std::vector<std::string> capabilities;
            reply >> capabilities;
            bodyMarkup = std::ranges::find(capabilities, "body-markup") != capabilities.end();
            // The server that answered, should the name have changed hands in between.
            std::string sender = reply.getSender();
            askedOwner = sender.empty() ? owner : std::move(sender);
        } catch (const sdbus::Error& e) {
            if (connectionLost(e)) throw;
            log::Debug("notification server capabilities unavailable",
                       {{"error", std::string(e.what())}});
            if (unanswered(e)) return true;
            askedOwner = owner;
        }
        return bodyMarkup;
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
        const std::string text = impl_->markupBodies() ? escapeMarkup(body) : std::string(body);
        auto call = impl_->proxy->createMethodCall(kInterface, "Notify");
        call << std::string(kAppName) << std::uint32_t{0} << std::string(kAppIcon)
             << std::string(title) << text << std::vector<std::string>{}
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
