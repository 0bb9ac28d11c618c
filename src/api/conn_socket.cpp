/*
 * Carries the connection's reads and writes straight to recvmsg and sendmsg on the descriptor,
 * with poll doing any wait that a deadline bounds. receive ends an idle spell after each read that
 * returns, so an eviction by the cap shows up as connection_aborted. send keeps one deadline
 * across the layer's partial writes through unfinishedUntil_. writeClose and SendCloseNow put out
 * a four-byte close frame, and teardown drains the peer until its FIN or the close timeout.
 */
#include "api/conn_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>

namespace tavro::api {

namespace asio = boost::asio;
using boost::system::error_code;

ConnSocket::ConnSocket(asio::ip::tcp::socket&& socket, ConnState& state,
                       std::chrono::milliseconds closeTimeout,
                       std::chrono::milliseconds writeTimeout)
    : tcp::socket(std::move(socket)),
      state_(state),
      closeTimeout_(closeTimeout),
      writeTimeout_(writeTimeout) {
    // Blocking, so that a read without a deadline waits in the kernel; every call that must not
    // wait says so itself.
    error_code ignored;
    non_blocking(false, ignored);
}

namespace {
bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}
}  // namespace

std::size_t ConnSocket::receive(IoVecs& vecs, error_code& ec) {
    // Add drops zero-length buffers, so an empty list returns here before any system call or
    // change to the idle state.
    if (vecs.Count() == 0) return 0;
    ssize_t n = -1;
    for (;;) {
        msghdr m{};
        m.msg_iov = vecs.Data();
        m.msg_iovlen = static_cast<std::size_t>(vecs.Count());
        // With a deadline the call must not block: a would-block result goes on to poll, bounded
        // by that deadline.
        n = ::recvmsg(native_handle(), &m, readDeadline_ ? MSG_DONTWAIT : 0);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (!readDeadline_ || !wouldBlock(errno)) break;
        // Marked around the wait so that the cap can tell a thread held by its peer from one held
        // up by this process.
        state_.AwaitPeer(true);
        const bool ready = waitReady(POLLIN, readDeadline_, ec);
        state_.AwaitPeer(false);
        if (!ready) return 0;
    }
    // Saved before Wake, so that the error reported is the read's own.
    const int err = errno;
    // Whatever the read brings ends the idle spell, unless the cap took the connection first.
    if (idle_) {
        idle_ = false;
        // Wake fails once the state has left idle, as the cap's eviction does; any bytes just read
        // are then dropped.
        if (!state_.Wake()) {
            ec = asio::error::connection_aborted;
            return 0;
        }
    }
    if (n < 0) {
        ec = error_code(err, boost::system::system_category());
        return 0;
    }
    // The list is nonempty here, so a read of zero bytes means the peer's FIN.
    if (n == 0) {
        ec = asio::error::eof;
        return 0;
    }
    ec = {};
    return static_cast<std::size_t>(n);
}

std::size_t ConnSocket::send(IoVecs& vecs, error_code& ec) {
    if (vecs.Count() == 0) return 0;
    // A write the layer goes on with after a partial one keeps its deadline.
    const Clock::time_point until =
        writeDeadline_.value_or(unfinishedUntil_.value_or(Clock::now() + writeTimeout_));
    // For example, with writeTimeout_ at 5000 ms, a call that sends 100 of 300 bytes at time t
    // leaves the next call, for the other 200, bounded by t plus 5 s rather than a fresh five
    // seconds.
    for (;;) {
        msghdr m{};
        m.msg_iov = vecs.Data();
        m.msg_iovlen = static_cast<std::size_t>(vecs.Count());
        const ssize_t n = ::sendmsg(native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            const auto sent = static_cast<std::size_t>(n);
            if (sent == vecs.Total()) {
                unfinishedUntil_.reset();
            } else {
                unfinishedUntil_ = until;
            }
            ec = {};
            return sent;
        }
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) {
            ec = error_code(errno, boost::system::system_category());
            unfinishedUntil_.reset();
            return 0;
        }
        if (!waitReady(POLLOUT, until, ec)) return 0;
    }
}

bool ConnSocket::waitReady(short events, std::optional<Clock::time_point> until, error_code& ec) {
    for (;;) {
        int timeout = -1;
        if (until) {
            // Rounded up so that 0.3 ms left gives a 1 ms poll rather than zero; a poll that times
            // out (r == 0) or hits EINTR loops back here to check the time again.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
            if (left.count() <= 0) {
                ec = asio::error::timed_out;
                return false;
            }
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
        }
        pollfd p{native_handle(), events, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) {
            ec = error_code(errno, boost::system::system_category());
            return false;
        }
    }
}

namespace {
// A server's close frame: unmasked, the code in network order, no reason.
struct CloseFrame {
    unsigned char bytes[4];
    explicit CloseFrame(std::uint16_t code)
        : bytes{0x88, 0x02, static_cast<unsigned char>(code >> 8),
                static_cast<unsigned char>(code & 0xff)} {}
};
}  // namespace

std::size_t ConnSocket::writeClose(std::uint16_t code, std::size_t replaced, error_code& ec) {
    const CloseFrame frame(code);
    std::size_t sent = 0;
    while (sent < sizeof frame.bytes) {
        IoVecs rest;
        rest.Add(frame.bytes + sent, sizeof frame.bytes - sent);
        sent += send(rest, ec);
        if (ec) return 0;
    }
    // Returns the layer's own byte count, so that the layer takes its frame as wholly written.
    return replaced;
}

void ConnSocket::SendCloseNow(std::uint16_t code) {
    // One nonblocking try whose result is ignored: a full send buffer leaves the frame unsent or
    // cut short.
    const CloseFrame frame(code);
    (void)::send(native_handle(), frame.bytes, sizeof frame.bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void teardown(boost::beast::role_type, ConnSocket& socket, error_code& ec) {
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return;
    // An existing deadline is kept; otherwise the drain is bounded by the close timeout.
    if (!socket.HasDeadline()) socket.SetDeadline(ConnSocket::Clock::now() + socket.CloseTimeout());
    char discard[2048];
    while (!ec) socket.read_some(asio::buffer(discard), ec);
    // The peer's FIN, or the end of the wait, is the normal end of a drain.
    if (ec == asio::error::eof || ec == asio::error::timed_out) ec = {};
}

void beast_close_socket(ConnSocket& socket) {
    error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace tavro::api
