#pragma once
// The activation socket: a UNIX-domain stream socket in the user's instance folder. A second
// start connects once and closes; each connection makes the running instance call its function
// (show the main window). No data is ever read or sent.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavro::platform {

// The socket path: the instance folder (InstanceDir: XDG_RUNTIME_DIR, else the user's cache
// folder, joined with the name, created with mode 0700 and checked) and "instance.sock".
std::expected<std::string, std::string> activateSocket(std::string_view name);

// The listening socket and its accept loop. The loop closes each accepted connection unread,
// then calls the function on the loop's own thread, one connection after another. It ends when
// an accept fails (the socket stays open), or when Stop is called or the object is destroyed.
// The socket file is left in place; the next listener removes it.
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
        std::string_view name, std::function<void()> onActivate);
    explicit ActivationListener(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Removes whatever file is at the socket path (a stale socket of an instance that ended without
// cleaning up), listens there and starts the accept loop.
std::expected<ActivationListener, std::string> ListenActivate(std::string_view name,
                                                              std::function<void()> onActivate);

// Connects to the running instance's socket and closes the connection at once.
std::expected<void, std::string> SignalActivate(std::string_view name);

}  // namespace tavro::platform
