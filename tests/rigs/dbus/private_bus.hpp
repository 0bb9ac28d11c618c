#pragma once
// A private session bus for tests: dbus-daemon with its own configuration and a socket in a temp
// folder (never the machine's buses). Stops with its destructor.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace tavro::rig {

class PrivateBus {
  public:
    // Starts the daemon and waits until its socket accepts connections. Throws std::runtime_error
    // (with the daemon's output) when it does not come up within a few seconds.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // "unix:path=<folder>/bus"; the same across Stop and Start.
    const std::string& Address() const { return address_; }

    // Ends the daemon (its clients see their connections close) and waits for it.
    void Stop();
    // A new daemon on the same address.
    void Start();
    bool Running() const { return pid_ > 0; }

    // Sets DBUS_SESSION_BUS_ADDRESS of this process to Address().
    void ExportAddress() const;

  private:
    std::string dir_;
    std::string socket_;
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace tavro::rig
