#pragma once
// A fake tray host's watcher on a bus: owns org.kde.StatusNotifierWatcher and serves
// /StatusNotifierWatcher with the interface's methods (RegisterStatusNotifierItem,
// RegisterStatusNotifierHost), properties (RegisteredStatusNotifierItems,
// IsStatusNotifierHostRegistered, ProtocolVersion) and signals, on its own connection and
// thread. It keeps the registered items like a desktop's watcher does: an item whose bus name
// goes away is dropped. It can also leave registrations unanswered, as a hung host does.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tavro::rig {

// A registered StatusNotifierItem: the bus name that serves it and its object path.
struct StatusNotifierItemRef {
    std::string service;
    std::string path;
};

class FakeStatusNotifierWatcher {
  public:
    struct Options {
        // What IsStatusNotifierHostRegistered answers until RegisterHost.
        bool hostRegistered = true;
        // False: RegisterStatusNotifierItem calls are recorded but never answered.
        bool answerRegistrations = true;
    };

    // Connects to the bus at `address` and takes the watcher's name. Throws sdbus::Error on
    // failure.
    FakeStatusNotifierWatcher(const std::string& address, Options options);
    explicit FakeStatusNotifierWatcher(const std::string& address)
        : FakeStatusNotifierWatcher(address, Options{}) {}
    ~FakeStatusNotifierWatcher();
    FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
    FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

    // The items registered now, in registration order.
    std::vector<StatusNotifierItemRef> Items() const;
    // How many RegisterStatusNotifierItem calls arrived (answered or not, items gone or not).
    std::size_t Registrations() const;
    // How many times IsStatusNotifierHostRegistered was read.
    std::size_t HostQueries() const;

    // A host registers: IsStatusNotifierHostRegistered turns true and StatusNotifierHostRegistered
    // is emitted.
    void RegisterHost();
    // The host leaves: IsStatusNotifierHostRegistered turns false and
    // StatusNotifierHostUnregistered is emitted.
    void UnregisterHost();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::rig
