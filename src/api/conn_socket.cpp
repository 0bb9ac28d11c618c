#include "api/conn_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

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
    error_code ignored;
    non_blocking(true, ignored);
}

bool ConnSocket::awaitReadable(error_code& ec) {
    if (readDeadline_ || !between_) return waitReady(POLLIN, readDeadline_, ec);
    if (!state_.GoIdle() || !waitReady(POLLIN, std::nullopt, ec) || !state_.Wake()) {
        if (!ec) ec = asio::error::connection_aborted;
        return false;
    }
    between_ = false;
    return true;
}

bool ConnSocket::waitReady(short events, std::optional<Clock::time_point> until, error_code& ec) {
    for (;;) {
        int timeout = -1;
        if (until) {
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
    const Clock::time_point until = writeDeadline_.value_or(Clock::now() + writeTimeout_);
    std::size_t sent = 0;
    while (sent < sizeof frame.bytes) {
        sent += tcp::socket::write_some(asio::buffer(frame.bytes + sent, sizeof frame.bytes - sent),
                                        ec);
        if (wouldBlock(ec)) {
            ec = {};
            if (!waitReady(POLLOUT, until, ec)) return 0;
        } else if (ec) {
            return 0;
        }
    }
    return replaced;
}

void ConnSocket::SendCloseNow(std::uint16_t code) {
    const CloseFrame frame(code);
    (void)::send(native_handle(), frame.bytes, sizeof frame.bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void teardown(boost::beast::role_type, ConnSocket& socket, error_code& ec) {
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return;
    if (!socket.HasDeadline()) socket.SetDeadline(ConnSocket::Clock::now() + socket.CloseTimeout());
    char discard[2048];
    while (!ec) socket.read_some(asio::buffer(discard), ec);
    if (ec == asio::error::eof || ec == asio::error::timed_out) ec = {};
}

void beast_close_socket(ConnSocket& socket) {
    error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace tavro::api
