/*
 * Runs a fake StatusNotifierWatcher on its own bus connection. One object at
 * /StatusNotifierWatcher takes item and host registrations, exposes the registered items and the
 * host state as properties, and emits the watcher's signals. A proxy on the bus daemon follows
 * NameOwnerChanged, so the items of a bus name that loses its owner are removed and announced as
 * unregistered. All state lives in Impl under one mutex, shared by the event loop thread and the
 * test's accessors, and signals are emitted only after the lock is released.
 */
#include "rigs/dbus/fake_status_notifier_watcher.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace tavro::rig {

namespace {

constexpr const char* kService = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kDefaultItemPath = "/StatusNotifierItem";

}  // namespace

struct FakeStatusNotifierWatcher::Impl {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IObject> object;
    std::unique_ptr<sdbus::IProxy> daemon;  // the bus itself, for NameOwnerChanged
    mutable std::mutex mu;
    bool answerRegistrations = true;
    bool hostRegistered = false;
    std::vector<StatusNotifierItemRef> items;
    // Counts every registration call, duplicates included; hostQueries counts reads of
    // IsStatusNotifierHostRegistered.
    std::size_t registrations = 0;
    std::size_t hostQueries = 0;
    // Results held while answerRegistrations is false. Nothing here answers them; the destructor
    // drops them.
    std::vector<sdbus::Result<>> unanswered;

    // A path argument such as /org/x/Item from sender :1.42 gives the item {":1.42",
    // "/org/x/Item"}. A name such as org.x.App gives {"org.x.App", "/StatusNotifierItem"}.
    void registerItem(sdbus::Result<>&& result, const std::string& arg, const std::string& sender) {
        // An argument that is a path names an object of the caller; else it is the item's bus name.
        StatusNotifierItemRef item = arg.starts_with('/')
                                         ? StatusNotifierItemRef{sender, arg}
                                         : StatusNotifierItemRef{arg, kDefaultItemPath};
        bool added = false;
        {
            std::lock_guard lock(mu);
            ++registrations;
            // Items are equal when both service and path match. A duplicate is counted but not
            // added again and emits no signal.
            const bool known =
                std::any_of(items.begin(), items.end(), [&](const StatusNotifierItemRef& i) {
                    return i.service == item.service && i.path == item.path;
                });
            if (!known) {
                items.push_back(item);
                added = true;
            }
            // A held registration still adds and counts the item, but it returns before the
            // signal, so no StatusNotifierItemRegistered is emitted for it.
            if (!answerRegistrations) {
                unanswered.push_back(std::move(result));
                return;
            }
        }
        // The reply and the signal are sent after the lock is released, so the mutex is never held
        // while talking to the bus.
        result.returnResults();
        if (added) {
            object->emitSignal("StatusNotifierItemRegistered")
                .onInterface(kInterface)
                .withArguments(item.service + item.path);
        }
    }

    void nameGone(const std::string& name) {
        std::vector<StatusNotifierItemRef> gone;
        {
            std::lock_guard lock(mu);
            // stable_partition keeps the surviving items in registration order and moves every
            // item of that service to the tail, which is then copied out and erased. Items
            // registered by path carry the sender's unique name, so they go when that connection
            // leaves.
            auto keep = std::stable_partition(
                items.begin(), items.end(),
                [&](const StatusNotifierItemRef& i) { return i.service != name; });
            gone.assign(keep, items.end());
            items.erase(keep, items.end());
        }
        for (const auto& item : gone) {
            object->emitSignal("StatusNotifierItemUnregistered")
                .onInterface(kInterface)
                .withArguments(item.service + item.path);
        }
    }
};

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& address, Options options)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.answerRegistrations = options.answerRegistrations;
    s.hostRegistered = options.hostRegistered;
    s.connection = sdbus::createSessionBusConnectionWithAddress(address);
    s.object = sdbus::createObject(*s.connection, kPath);

    s.object->registerMethod("RegisterStatusNotifierItem")
        .onInterface(kInterface)
        .implementedAs([&s](sdbus::Result<>&& result, std::string service) {
            // The message being dispatched supplies the caller's unique name, which is used for
            // path arguments. Without a message the service is empty.
            const sdbus::Message* call = s.object->getCurrentlyProcessedMessage();
            s.registerItem(std::move(result), service,
                           call != nullptr ? call->getSender() : std::string());
        });
    s.object->registerMethod("RegisterStatusNotifierHost")
        .onInterface(kInterface)
        .implementedAs([&s](std::string /*service*/) {
            {
                std::lock_guard lock(s.mu);
                s.hostRegistered = true;
            }
            s.object->emitSignal("StatusNotifierHostRegistered").onInterface(kInterface);
        });
    s.object->registerProperty("RegisteredStatusNotifierItems")
        .onInterface(kInterface)
        .withGetter([&s] {
            std::lock_guard lock(s.mu);
            std::vector<std::string> names;
            // Lists each item as service followed by path, in registration order.
            for (const auto& item : s.items) names.push_back(item.service + item.path);
            return names;
        });
    s.object->registerProperty("IsStatusNotifierHostRegistered")
        .onInterface(kInterface)
        .withGetter([&s] {
            std::lock_guard lock(s.mu);
            // Each read counts, so a test can tell whether a client asked.
            ++s.hostQueries;
            return s.hostRegistered;
        });
    // The protocol version is always 0.
    s.object->registerProperty("ProtocolVersion").onInterface(kInterface).withGetter([] {
        return std::int32_t{0};
    });
    s.object->registerSignal("StatusNotifierItemRegistered")
        .onInterface(kInterface)
        .withParameters<std::string>();
    s.object->registerSignal("StatusNotifierItemUnregistered")
        .onInterface(kInterface)
        .withParameters<std::string>();
    s.object->registerSignal("StatusNotifierHostRegistered").onInterface(kInterface);
    s.object->registerSignal("StatusNotifierHostUnregistered").onInterface(kInterface);
    s.object->finishRegistration();

    // The daemon proxy shares the watcher's connection, so its signal callback runs on the same
    // event loop.
    s.daemon = sdbus::createProxy(*s.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    s.daemon->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([&s](const std::string& name, const std::string& /*oldOwner*/,
                   const std::string& newOwner) {
            // An empty new owner means the name has lost its owner. Names that gain an owner are
            // ignored.
            if (newOwner.empty()) s.nameGone(name);
        });
    s.daemon->finishRegistration();

    // The name last: a client that sees the watcher finds its object complete.
    s.connection->requestName(kService);
    // Started last, after the object, the signals and the name are all in place.
    s.connection->enterEventLoopAsync();
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
    // Stops the loop first, so no handler or signal callback runs during teardown. The proxy, the
    // held results and then the object are released in that order.
    impl_->connection->leaveEventLoop();
    impl_->daemon.reset();
    impl_->unanswered.clear();
    impl_->object.reset();
}

std::vector<StatusNotifierItemRef> FakeStatusNotifierWatcher::Items() const {
    std::lock_guard lock(impl_->mu);
    return impl_->items;
}

std::size_t FakeStatusNotifierWatcher::Registrations() const {
    std::lock_guard lock(impl_->mu);
    return impl_->registrations;
}

std::size_t FakeStatusNotifierWatcher::HostQueries() const {
    std::lock_guard lock(impl_->mu);
    return impl_->hostQueries;
}

// Has the same effect as a RegisterStatusNotifierHost call, but the signal is emitted from the
// test's thread.
void FakeStatusNotifierWatcher::RegisterHost() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->hostRegistered = true;
    }
    impl_->object->emitSignal("StatusNotifierHostRegistered").onInterface(kInterface);
}

// Only this method clears the host flag; no bus method does.
void FakeStatusNotifierWatcher::UnregisterHost() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->hostRegistered = false;
    }
    impl_->object->emitSignal("StatusNotifierHostUnregistered").onInterface(kInterface);
}

}  // namespace tavro::rig
