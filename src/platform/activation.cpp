/*
 * Lets one launch wake an already running instance through a Unix socket in that instance's
 * directory and pass along its display variables. ListenActivate binds the socket and starts a
 * jthread running acceptLoop. The loop takes one connection at a time and drops peers of another
 * user. It reads the message until the peer closes, decodes it into a DisplayEnv and calls the
 * callback. SignalActivate is the sending side: it connects, sends EncodeDisplayEnv's text without
 * waiting, and closes. An eventfd shared between Stop and the loop wakes any blocked poll, so Stop
 * can join the thread before the descriptors close.
 */
#include "platform/activation.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/folders.hpp"
#include "platform/fs_util.hpp"
#include "platform/unique_fd.hpp"

namespace tavro::platform {
namespace {

// addr is zero-filled and the path is copied without its terminator, so the byte after it is
// already NUL. With a 108-byte sun_path, a 107-byte path fits and a 108-byte one fails.
std::expected<sockaddr_un, std::string> socketAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A longer path would be cut by the kernel and name another file.
    if (path.size() >= sizeof addr.sun_path) {
        return std::unexpected(
            fmt::format("socket path {} is longer than {} bytes", path, sizeof addr.sun_path - 1));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

using Clock = std::chrono::steady_clock;

bool isDisplayVariable(std::string_view name) {
    return std::ranges::find(kDisplayVariables, name) != kDisplayVariables.end();
}

// SO_PEERCRED reports the connecting process's credentials. A failed query counts as another user,
// so the connection is dropped unread.
bool sameUser(int conn) {
    ucred peer{};
    socklen_t len = sizeof peer;
    return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

// Reads one connection's message: until the peer's end, the size cap, the deadline or a stop.
// None unless the whole message came in time.
std::optional<std::string> readMessage(int conn, int wakeFd) {
    std::string message;
    // One deadline covers the whole message, not each read, so a peer trickling bytes cannot hold
    // the loop beyond kActivationReadTime.
    const auto deadline = Clock::now() + kActivationReadTime;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast truncates, so under one millisecond left already counts as expired.
        if (left.count() <= 0) return std::nullopt;
        pollfd fds[2] = {{conn, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll timeout, a poll error or a signal from Stop on the eventfd all give up on the
        // message.
        if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        // The peer closed its end, so the message is complete; it may be empty.
        if (n == 0) return message;
        if (n < 0) {
            // The socket is non-blocking, so a readiness that turns out false returns EAGAIN and
            // simply loops.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::nullopt;
        }
        // An oversized message is rejected whole rather than truncated.
        if (message.size() + static_cast<std::size_t>(n) > kMaxActivationMessage)
            return std::nullopt;
        message.append(buf, static_cast<std::size_t>(n));
    }
}

// Any failure yields an empty environment rather than no activation, so the callback still runs.
DisplayEnv displayEnvOf(int conn, int wakeFd) {
    if (!sameUser(conn)) return {};
    const auto message = readMessage(conn, wakeFd);
    if (!message) return {};
    return DecodeDisplayEnv(*message).value_or(DisplayEnv{});
}

// Runs on the listener's jthread, which passes its own stop_token as the first argument.
void acceptLoop(std::stop_token stop, int listenFd, int wakeFd,
                const std::function<void(const DisplayEnv&)>& onActivate) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (!stop.stop_requested()) {
        // Waits with no timeout; only a connection or the eventfd written by Stop ends the wait.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::Error("activate socket failed", {{"error", detail::ErrnoText(errno)}});
            return;
        }
        // The wake signal is checked before accepting, so Stop is not delayed by a waiting client.
        if (stop.stop_requested() || (fds[1].revents & POLLIN) != 0) return;
        if (fds[0].revents == 0) continue;
        // Non-blocking, so a connection that vanished between poll and accept gives EAGAIN or
        // ECONNABORTED instead of blocking.
        const int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ||
                errno == ECONNABORTED) {
                continue;
            }
            log::Error("activate socket failed", {{"error", detail::ErrnoText(errno)}});
            return;
        }
        // Connections are served one at a time, so a slow sender delays the next by up to the read
        // time.
        const DisplayEnv display = displayEnvOf(conn, wakeFd);
        ::close(conn);
        // A stop during the read skips the callback.
        if (stop.stop_requested()) return;
        // Catching everything keeps a throwing callback from escaping the thread function, which
        // would call std::terminate.
        try {
            onActivate(display);
        } catch (const std::exception& e) {
            log::Error("activate callback failed", {{"error", e.what()}});
        } catch (...) {
            log::Error("activate callback failed");
        }
    }
}

}  // namespace

// State lives on the heap, so the thread's raw descriptors and its reference to onActivate stay
// valid when the listener is moved.
struct ActivationListener::State {
    std::string path;
    UniqueFd listenFd;
    UniqueFd wakeFd;
    std::function<void(const DisplayEnv&)> onActivate;
    std::jthread loop;  // last: it stops before the descriptors close
};

ActivationListener::ActivationListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
ActivationListener::ActivationListener(ActivationListener&&) noexcept = default;
// Our own thread is joined before the other listener's state is taken over.
ActivationListener& ActivationListener::operator=(ActivationListener&& other) noexcept {
    if (this != &other) {
        Stop();
        state_ = std::move(other.state_);
    }
    return *this;
}
ActivationListener::~ActivationListener() {
    Stop();
}

const std::string& ActivationListener::Path() const {
    // A moved-from listener has no state and reports an empty path.
    static const std::string none;
    return state_ ? state_->path : none;
}

// request_stop alone cannot wake a poll with no timeout; the eventfd write does. The stop is
// requested first, so the loop sees it once poll returns. After the join, joinable is false and
// later calls return at once. The listening descriptor is closed so no more connections queue.
void ActivationListener::Stop() {
    if (!state_ || !state_->loop.joinable()) return;
    state_->loop.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(state_->wakeFd.get(), &one, sizeof one);
    state_->loop.join();
    state_->listenFd.reset();
}

// Only variables that are set are included, in the order of kDisplayVariables.
DisplayEnv CurrentDisplayEnv() {
    DisplayEnv env;
    for (std::string_view name : kDisplayVariables) {
        if (const char* value = std::getenv(std::string(name).c_str()))
            env.emplace_back(std::string(name), value);
    }
    return env;
}

// Values the decoder would reject, over the cap or holding a newline or NUL, are dropped silently.
// Names are not checked. For example {("X","1")} gives "X=1\n".
std::string EncodeDisplayEnv(const DisplayEnv& env) {
    std::string out;
    for (const auto& [name, value] : env) {
        if (value.size() > kMaxDisplayValue ||
            value.find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
            continue;
        out += name;
        out += '=';
        out += value;
        out += '\n';
    }
    return out;
}

// Strict parsing: a missing final newline, an empty name, a bad value or a repeated known name
// rejects the whole message. For example "A=1\nB=2" fails. Unknown names are skipped, and an empty
// message gives an empty environment.
std::optional<DisplayEnv> DecodeDisplayEnv(std::string_view message) {
    DisplayEnv env;
    while (!message.empty()) {
        const auto end = message.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // every line ends in one
        const std::string_view line = message.substr(0, end);
        message.remove_prefix(end + 1);
        const auto eq = line.find('=');
        // The split is at the first '=', so a value may itself contain '='.
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;
        const std::string_view name = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (value.size() > kMaxDisplayValue || value.find('\0') != std::string_view::npos)
            return std::nullopt;
        if (!isDisplayVariable(name)) continue;
        // Only kept names are compared, so a repeated unknown name is not an error.
        if (std::ranges::any_of(env, [&](const auto& e) { return e.first == name; }))
            return std::nullopt;
        env.emplace_back(std::string(name), std::string(value));
    }
    return env;
}

std::expected<std::string, std::string> activateSocket(std::string_view name) {
    auto dir = InstanceDir(name);
    if (!dir) return std::unexpected(dir.error());
    return *dir + "/instance.sock";
}

std::expected<ActivationListener, std::string> ListenActivate(std::string_view name,
                                                              std::function<void()> onActivate) {
    // The environment-taking overload does all the work; this one wraps a callback that ignores
    // the environment.
    return ListenActivate(
        name, [onActivate = std::move(onActivate)](const DisplayEnv&) { onActivate(); });
}

std::expected<ActivationListener, std::string> ListenActivate(
    std::string_view name, std::function<void(const DisplayEnv&)> onActivate) {
    auto path = activateSocket(name);
    if (!path) return std::unexpected(path.error());
    auto addr = socketAddress(*path);
    if (!addr) return std::unexpected(addr.error());
    ::unlink(path->c_str());

    auto state = std::make_unique<ActivationListener::State>();
    state->path = *path;
    state->listenFd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // On each early return the loop is not yet started, and State's destructor closes whatever was
    // opened.
    if (!state->listenFd)
        return std::unexpected(fmt::format("socket: {}", detail::ErrnoText(errno)));
    if (::bind(state->listenFd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) !=
        0) {
        return std::unexpected(
            fmt::format("listen unix {}: bind: {}", *path, detail::ErrnoText(errno)));
    }
    if (::listen(state->listenFd.get(), SOMAXCONN) != 0) {
        return std::unexpected(fmt::format("listen unix {}: {}", *path, detail::ErrnoText(errno)));
    }
    state->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wakeFd)
        return std::unexpected(fmt::format("eventfd: {}", detail::ErrnoText(errno)));
    state->onActivate = std::move(onActivate);
    try {
        // The thread receives the raw descriptors and a reference into State. Stop joins it before
        // either can go away.
        state->loop = std::jthread(acceptLoop, state->listenFd.get(), state->wakeFd.get(),
                                   std::cref(state->onActivate));
    } catch (const std::system_error& e) {
        // At the process limit: the agent runs on without being activated again.
        return std::unexpected(fmt::format("starting its thread: {}", e.what()));
    }
    return ActivationListener(std::move(state));
}

std::expected<void, std::string> SignalActivate(std::string_view name, const DisplayEnv& display) {
    auto path = activateSocket(name);
    if (!path) return std::unexpected(path.error());
    auto addr = socketAddress(*path);
    if (!addr) return std::unexpected(addr.error());
    // Blocking, unlike the listener's socket, so connect completes before sending.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(fmt::format("socket: {}", detail::ErrnoText(errno)));
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    } while (rc != 0 && errno == EINTR);
    // Fails, for example, when nothing listens on the path.
    if (rc != 0) {
        return std::unexpected(
            fmt::format("dial unix {}: connect: {}", *path, detail::ErrnoText(errno)));
    }
    // Far below the socket's buffer, so it never waits for the reader.
    const std::string message = EncodeDisplayEnv(display);
    // An empty message still connects and closes, which the listener treats as an activation with
    // no display variables.
    if (!message.empty()) {
        (void)::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // The descriptor is released before closing, so close's own error is reported and UniqueFd
    // does not close it again.
    if (::close(fd.release()) != 0) {
        return std::unexpected(fmt::format("close unix {}: {}", *path, detail::ErrnoText(errno)));
    }
    return {};
}

}  // namespace tavro::platform
