#pragma once
// The socket of one connection, as the HTTP and WebSocket layers read and write it.
//
// Its descriptor is closed only by the server, under the lock that Stop and the cap hold while
// they shut descriptors down by number, so that no number is reused under them: the WebSocket
// layer's own closes (teardown, failures) only shut it down.
//
// Every buffer handed in for reading is wiped before it is filled, except the connection's own
// message block, which its owner wipes. The WebSocket layer unmasks each frame in place in a
// read buffer of its own that nothing clears, and hands the consumed part of it back at its next
// read: so a message's bytes there go with the read that follows the message, which the
// connection starts as soon as its reply is written.
//
// Reads wait until the read deadline, when one is set, else for as long as it takes (a blocking
// read: between messages, the one system call a message costs). Every write has a deadline: the
// one set, else the write timeout from the start of the layer's write (a pong, a close), so a
// peer that stops reading cannot hold the connection's thread. A wait past its deadline fails
// with timed_out.
//
// The socket follows the frames it reads and writes. From what it has read it knows whether
// anything of a next message has come (then the connection is not idle, even while the message
// sits in the WebSocket layer's buffer) and whether a close frame has come; from what it has
// written, where a frame of its own may start.

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "api/conn_state.hpp"
#include "api/frame_scan.hpp"
#include "util/secret.hpp"

namespace tavro::api {

class ConnSocket : public boost::asio::ip::tcp::socket {
  public:
    using Clock = std::chrono::steady_clock;
    using error_code = boost::system::error_code;

    ConnSocket(boost::asio::ip::tcp::socket&& socket, ConnState& state,
               std::chrono::milliseconds closeTimeout, std::chrono::milliseconds writeTimeout);

    // A deadline for reads and writes alike (the HTTP requests, a closing handshake).
    void SetDeadline(Clock::time_point at) {
        readDeadline_ = at;
        writeDeadline_ = at;
    }
    void ClearDeadline() {
        readDeadline_.reset();
        writeDeadline_.reset();
    }
    bool HasDeadline() const { return readDeadline_.has_value(); }
    // A deadline for the writes of one message.
    void SetWriteDeadline(Clock::time_point at) { writeDeadline_ = at; }
    void ClearWriteDeadline() { writeDeadline_.reset(); }
    std::chrono::milliseconds CloseTimeout() const { return closeTimeout_; }
    std::chrono::milliseconds WriteTimeout() const { return writeTimeout_; }

    // A whole message has been taken from the stream.
    void MessageTaken() { ++taken_; }
    // The connection stands between messages: idle from now on (counted from `since`), unless
    // something of the next message has been read already. Idle ends with the next read that
    // returns, and a read that finds the connection evicted fails with connection_aborted.
    void BetweenMessages(Clock::time_point since = Clock::now()) {
        if (!idle_ && scan_.MessagesBegun() == taken_) idle_ = state_.GoIdle(since);
    }

    // From now on the bytes read are WebSocket frames.
    void ScanFrames() { scanning_ = true; }
    bool SawBadLength() const { return scan_.BadLength(); }
    // The frames read so far.
    const FrameScan& ReadFrames() const { return scan_; }

    // The close frame the WebSocket layer writes next carries this code instead of its own.
    void ReplaceNextClose(std::uint16_t code) { replaceClose_ = code; }

    // One attempt, without waiting, at a close frame with the code: for a connection that ends
    // outside the WebSocket layer.
    void SendCloseNow(std::uint16_t code);

    // The free part of the connection's message block that the next read may fill.
    void SetOwnSpace(boost::asio::mutable_buffer space) { own_ = space; }
    // From now on a read only wipes what it is handed and reports the end of the stream.
    void EndReads() { ended_ = true; }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        IoVecs vecs;
        for (const boost::asio::mutable_buffer b : boost::beast::buffers_range_ref(buffers)) {
            if (!inOwnSpace(b)) util::WipeMemory(b.data(), b.size());
            vecs.Add(b.data(), b.size());
        }
        if (ended_) {
            ec = boost::asio::error::eof;
            return 0;
        }
        const std::size_t n = receive(vecs, ec);
        if (scanning_ && n > 0) {
            vecs.Each(n, [this](const void* p, std::size_t k) { scan_.Feed(p, k); });
            if (scan_.BadLength()) replaceClose_ = 1002;
        }
        return n;
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
        IoVecs vecs;
        for (const boost::asio::const_buffer b : boost::beast::buffers_range_ref(buffers))
            vecs.Add(b.data(), b.size());
        // Only a close frame of the layer's own, never a chunk of a reply that happens to
        // start with such a byte.
        if (replaceClose_ != 0 && written_.BetweenMessages() && vecs.First() == 0x88) {
            const std::uint16_t code = replaceClose_;
            replaceClose_ = 0;
            return writeClose(code, vecs.Total(), ec);
        }
        const std::size_t n = send(vecs, ec);
        if (scanning_ && n > 0)
            vecs.Each(n, [this](const void* p, std::size_t k) { written_.Feed(p, k); });
        return n;
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

  private:
    using tcp = boost::asio::ip::tcp;

    // The buffers of one read or write as the system takes them; past the first few, the call
    // takes less.
    class IoVecs {
      public:
        void Add(const void* p, std::size_t n) {
            if (n == 0 || count_ == kMax) return;
            vecs_[count_++] = iovec{const_cast<void*>(p), n};
            total_ += n;
        }
        iovec* Data() { return vecs_; }
        int Count() const { return count_; }
        std::size_t Total() const { return total_; }
        int First() const {
            return count_ == 0 ? -1 : *static_cast<const unsigned char*>(vecs_[0].iov_base);
        }
        // Calls f on the pieces of the first n bytes.
        template <class F>
        void Each(std::size_t n, F f) const {
            for (int i = 0; i < count_ && n > 0; ++i) {
                const std::size_t k = std::min(n, vecs_[i].iov_len);
                f(vecs_[i].iov_base, k);
                n -= k;
            }
        }

      private:
        static constexpr int kMax = 16;
        iovec vecs_[kMax];
        int count_ = 0;
        std::size_t total_ = 0;
    };

    bool inOwnSpace(boost::asio::mutable_buffer b) const {
        const auto* p = static_cast<const char*>(b.data());
        const auto* own = static_cast<const char*>(own_.data());
        return own != nullptr && p >= own && p + b.size() <= own + own_.size();
    }

    std::size_t receive(IoVecs& vecs, error_code& ec);
    std::size_t send(IoVecs& vecs, error_code& ec);
    // Waits for the descriptor to be ready until `until`; a hang-up or error counts as ready,
    // for the call that follows to report.
    bool waitReady(short events, std::optional<Clock::time_point> until, error_code& ec);
    // Writes a whole close frame with the code in place of `replaced` bytes of the layer's own.
    std::size_t writeClose(std::uint16_t code, std::size_t replaced, error_code& ec);

    ConnState& state_;
    std::optional<Clock::time_point> readDeadline_;
    std::optional<Clock::time_point> writeDeadline_;
    std::optional<Clock::time_point> unfinishedUntil_;  // of a write the layer has not finished
    const std::chrono::milliseconds closeTimeout_;
    const std::chrono::milliseconds writeTimeout_;
    boost::asio::mutable_buffer own_;
    bool ended_ = false;
    bool idle_ = false;  // the connection's state says idle
    std::uint64_t taken_ = 0;
    bool scanning_ = false;
    FrameScan scan_;     // what the peer sent
    FrameScan written_;  // what went to the peer
    std::uint16_t replaceClose_ = 0;
};

// The end of a closing handshake, found by the WebSocket layer for our socket: our FIN, then
// what the peer still sends up to its FIN, for at most the close timeout. The descriptor stays
// open for the server to close.
void teardown(boost::beast::role_type, ConnSocket& socket, boost::system::error_code& ec);

// The WebSocket layer's way to end a socket at once.
void beast_close_socket(ConnSocket& socket);

}  // namespace tavro::api
