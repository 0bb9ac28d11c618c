#pragma once
// The activation socket: a UNIX-domain stream socket in the user's instance folder. A second
// start connects once, sends its display variables and closes; each connection makes the
// running instance call its function (show the main window, or move to that display). A
// connection that sends nothing, as older builds do, carries no display variables.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::platform {

// The variables that say which display, session bus and runtime folder a start belongs to: the
// only ones an activation carries.
inline constexpr std::array<std::string_view, 6> kDisplayVariables = {
    "DISPLAY",         "WAYLAND_DISPLAY",  "XAUTHORITY",
    "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"};
// Bounds of one activation message: its whole size, one value, and the time it may take.
inline constexpr std::size_t kMaxActivationMessage = 32 * 1024;
inline constexpr std::size_t kMaxDisplayValue = 4096;
inline constexpr std::chrono::milliseconds kActivationReadTime{1000};

// Names of kDisplayVariables with their values, in that order; a variable that is not set is
// absent.
using DisplayEnv = std::vector<std::pair<std::string, std::string>>;

// This process's own values of kDisplayVariables.
DisplayEnv CurrentDisplayEnv();

// One "NAME=VALUE" line per variable; a value that no message may carry (longer than
// kMaxDisplayValue, or with a line feed or NUL in it) is left out.
std::string EncodeDisplayEnv(const DisplayEnv& env);
// The variables of a message; none when a line is not NAME=VALUE, or a value is longer than
// kMaxDisplayValue or holds a NUL. Names outside kDisplayVariables are passed over.
std::optional<DisplayEnv> DecodeDisplayEnv(std::string_view message);

// The socket path: the instance folder (InstanceDir: XDG_RUNTIME_DIR, else the user's cache
// folder, joined with the name, created with mode 0700 and checked) and "instance.sock".
std::expected<std::string, std::string> activateSocket(std::string_view name);

// The listening socket and its accept loop. The loop reads each accepted connection's message
// (at most kMaxActivationMessage bytes within kActivationReadTime), closes it, then calls the
// function on the loop's own thread with the message's display variables, one connection after
// another. A message that is too large, too slow, malformed or from another user gives no
// variables. The loop ends when an accept fails (the socket stays open), or when Stop is called
// or the object is destroyed. The socket file is left in place; the next listener removes it.
class ActivationListener {
  public:
    ActivationListener(ActivationListener&&) noexcept;
    ActivationListener& operator=(ActivationListener&&) noexcept;
    ~ActivationListener();

    const std::string& Path() const;
    // Ends the accept loop and waits for it, then closes the socket.
    void Stop();

  private:
    struct State;
    friend std::expected<ActivationListener, std::string> ListenActivate(
        std::string_view name, std::function<void(const DisplayEnv&)> onActivate);
    explicit ActivationListener(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Removes whatever file is at the socket path (a stale socket of an instance that ended without
// cleaning up), listens there and starts the accept loop.
std::expected<ActivationListener, std::string> ListenActivate(
    std::string_view name, std::function<void(const DisplayEnv&)> onActivate);
// The same, for a function that does not look at the display variables.
std::expected<ActivationListener, std::string> ListenActivate(std::string_view name,
                                                              std::function<void()> onActivate);

// Connects to the running instance's socket, sends the display variables and closes. The
// connection itself is the activation: a running instance of an older build closes it unread,
// and a failed send is no failure.
std::expected<void, std::string> SignalActivate(std::string_view name,
                                                const DisplayEnv& display = {});

}  // namespace tavro::platform
