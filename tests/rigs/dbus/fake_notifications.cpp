/*
 * Runs a fake notification service on its own bus connection. The constructor requests the service
 * name and waits until it owns it, registers Notify and GetCapabilities on one object, and then
 * starts the connection's event loop on a background thread. Both handlers and the public
 * accessors share Impl's state under one mutex. Each handler passes its call to answer, which
 * replies, refuses or keeps the call according to the mode. Kept calls can be answered later by
 * another handler on the same loop.
 */
#include "rigs/dbus/fake_notifications.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace tavro::rig {

// The handlers write these fields on the event loop thread and the accessors read them on the test
// thread, hence mu. nextId starts at 1, so the first answered Notify gets 1.
struct FakeNotificationServer::Impl {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IObject> object;
    mutable std::mutex mu;
    NotifyMode mode = NotifyMode::Reply;
    std::vector<NotifyCall> calls;
    std::vector<sdbus::Result<std::uint32_t>> unanswered;
    std::uint32_t nextId = 1;
    Options options;
    std::size_t capabilityQueries = 0;
    std::vector<sdbus::Result<std::vector<std::string>>> unansweredCapabilities;
};

namespace {

// Waits until the connection owns the name: a request made while another connection still
// holds it is queued by the bus until that one is gone.
void awaitName(sdbus::IConnection& connection, const std::string& name) {
    auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string owner;
        try {
            bus->callMethod("GetNameOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name)
                .storeResultsTo(owner);
        } catch (const sdbus::Error&) {
            // No owner in between.
        }
        // GetNameOwner fails while the name has no owner, leaving owner empty. The loop polls
        // every 10 ms until the owner is this connection's unique name or ten seconds pass.
        if (owner == connection.getUniqueName()) return;
        if (std::chrono::steady_clock::now() >= deadline)
            throw sdbus::Error("org.freedesktop.DBus.Error.Failed",
                               "the name stayed taken: " + name);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Answers a call, the `received`th of its method, as the mode says: with the value, with an
// error, or not yet (kept unanswered). Answering a kept call from the next one's handler keeps
// the connection on its event loop thread alone.
template <class T>
void answer(NotifyMode mode, sdbus::Result<T>&& result, const T& value,
            std::vector<sdbus::Result<T>>& unanswered, std::size_t received) {
    switch (mode) {
        case NotifyMode::Reply:
            result.returnResults(value);
            break;
        case NotifyMode::Late:
            // For Notify, received is calls.size(), so after Clear the next call is held again as
            // if it were the first.
            if (received == 1) {
                unanswered.push_back(std::move(result));
                break;
            }
            // Kept calls get this call's value. In Late mode the first call raises nextId to 2 and
            // is kept; the second raises it to 3 and answers with 2, so both replies carry 2.
            for (auto& kept : unanswered) kept.returnResults(value);
            unanswered.clear();
            result.returnResults(value);
            break;
        case NotifyMode::Refuse:
            result.returnError(
                sdbus::Error("org.freedesktop.DBus.Error.Failed", "refused by the test"));
            break;
        case NotifyMode::Silent:
            // A silent call stays held until a later Late-mode call answers it, or until the
            // server is destroyed.
            unanswered.push_back(std::move(result));
            break;
    }
}

}  // namespace

FakeNotificationServer::FakeNotificationServer(const std::string& address, Options options)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.options = std::move(options);
    s.connection = sdbus::createSessionBusConnectionWithAddress(address);
    s.connection->requestName("org.freedesktop.Notifications");
    awaitName(*s.connection, "org.freedesktop.Notifications");
    s.object = sdbus::createObject(*s.connection, "/org/freedesktop/Notifications");
    // The handler's parameter types fix the method's signature. s is captured by reference and
    // stays valid because impl_ keeps Impl alive until the destructor has stopped the loop.
    s.object->registerMethod("Notify")
        .onInterface("org.freedesktop.Notifications")
        .implementedAs([&s](sdbus::Result<std::uint32_t>&& result, std::string appName,
                            std::uint32_t replacesId, std::string appIcon, std::string summary,
                            std::string body, std::vector<std::string> actions,
                            std::map<std::string, sdbus::Variant> hints,
                            std::int32_t expireTimeout) {
            std::lock_guard lock(s.mu);
            s.calls.push_back({std::move(appName), replacesId, std::move(appIcon),
                               std::move(summary), std::move(body), std::move(actions),
                               hints.size(), expireTimeout});
            // The id advances only in modes that answer, so refused and silent calls use up no
            // numbers; nextId - 1 is this call's id.
            if (s.mode == NotifyMode::Reply || s.mode == NotifyMode::Late) ++s.nextId;
            answer(s.mode, std::move(result), std::uint32_t{s.nextId - 1}, s.unanswered,
                   s.calls.size());
        });
    // This method follows options.capabilitiesMode, which is fixed at construction; SetMode does
    // not change it.
    s.object->registerMethod("GetCapabilities")
        .onInterface("org.freedesktop.Notifications")
        .implementedAs([&s](sdbus::Result<std::vector<std::string>>&& result) {
            std::lock_guard lock(s.mu);
            ++s.capabilityQueries;
            answer(s.options.capabilitiesMode, std::move(result), s.options.capabilities,
                   s.unansweredCapabilities, s.capabilityQueries);
        });
    s.object->finishRegistration();
    // Started last, so no call is dispatched before both methods are registered.
    s.connection->enterEventLoopAsync();
}

FakeNotificationServer::~FakeNotificationServer() {
    // Leaves the event loop before destroying the object, so no handler runs against a
    // half-destroyed object. Held results are destroyed later, with Impl.
    impl_->connection->leaveEventLoop();
    impl_->object.reset();
}

void FakeNotificationServer::SetMode(NotifyMode mode) {
    std::lock_guard lock(impl_->mu);
    impl_->mode = mode;
}

std::vector<NotifyCall> FakeNotificationServer::Calls() const {
    std::lock_guard lock(impl_->mu);
    return impl_->calls;
}

// Clears only the record. The mode, the id counter, the held calls and the capability count stay
// as they are.
void FakeNotificationServer::Clear() {
    std::lock_guard lock(impl_->mu);
    impl_->calls.clear();
}

std::size_t FakeNotificationServer::CapabilityQueries() const {
    std::lock_guard lock(impl_->mu);
    return impl_->capabilityQueries;
}

}  // namespace tavro::rig
