// A peer of the endpoint on a plain TCP socket, for what a WebSocket client library will not do:
// send nothing at all, send frames that break the protocol, or never read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro::apitest {

class RawPeer {
  public:
    using Clock = std::chrono::steady_clock;

    // receiveBuffer: the socket's receive buffer (0: the system's), set before connecting so
    // that the window the server sees stays that small.
    explicit RawPeer(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect");
        }
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int fd() const { return fd_; }

    // Sends all of it within the wait; false when the connection failed or the wait ran out.
    bool Send(std::string_view bytes, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto until = Clock::now() + wait;
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (!waitFor(POLLOUT, until)) return false;
        }
        return true;
    }

    // The HTTP answer's head (up to the blank line), or nothing when the connection ended first
    // or the wait ran out.
    std::optional<std::string> ReadHead(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto until = Clock::now() + wait;
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
            if (n == 1) {
                head.push_back(c);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return std::nullopt;
            if (!waitFor(POLLIN, until)) return std::nullopt;
        }
        return head;
    }

    // Bytes the server sent, up to n, within the wait.
    std::string Read(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto until = Clock::now() + wait;
        std::string out;
        while (out.size() < n) {
            char b[256];
            const ssize_t got = ::recv(fd_, b, std::min(sizeof b, n - out.size()), MSG_DONTWAIT);
            if (got > 0) {
                out.append(b, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) break;
            if (!waitFor(POLLIN, until)) break;
        }
        return out;
    }

    // The next frame the server sends: its opcode and payload; nothing when none came whole.
    struct Frame {
        unsigned opcode = 0;
        bool fin = false;
        std::string payload;
    };
    std::optional<Frame> ReadFrame(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const std::string head = Read(2, wait);
        if (head.size() != 2) return std::nullopt;
        std::uint64_t n = static_cast<unsigned char>(head[1]) & 0x7f;
        const std::size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
        if (extra > 0) {
            const std::string ext = Read(extra, wait);
            if (ext.size() != extra) return std::nullopt;
            n = 0;
            for (const char c : ext) n = (n << 8) | static_cast<unsigned char>(c);
        }
        Frame f{static_cast<unsigned>(head[0] & 0x0f), (head[0] & 0x80) != 0,
                Read(static_cast<std::size_t>(n), wait)};
        if (f.payload.size() != n) return std::nullopt;
        return f;
    }

    // The payload of the next message the server sends (its frames up to the final one), or
    // nothing when something else came.
    std::optional<std::string> ReadMessage() {
        std::string payload;
        for (;;) {
            const auto frame = ReadFrame();
            if (!frame || frame->opcode >= 0x8) return std::nullopt;
            payload += frame->payload;
            if (frame->fin) return payload;
        }
    }

  private:
    bool waitFor(short events, Clock::time_point until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, events, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) >= 0;
    }

    int fd_ = -1;
};

// An upgrade request for /ws.
inline std::string UpgradeRequest() {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A peer whose upgrade to /ws the server has answered with 101.
inline std::unique_ptr<RawPeer> upgraded(std::uint16_t port) {
    auto peer = std::make_unique<RawPeer>(port);
    if (!peer->Send(UpgradeRequest())) throw std::runtime_error("send");
    const auto head = peer->ReadHead();
    if (!head || head->rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade");
    return peer;
}

// The code of the close frame the server sends next, or -1 for anything else.
inline int serverClose(RawPeer& peer) {
    const auto frame = peer.ReadFrame();
    if (!frame || frame->opcode != 0x8 || frame->payload.size() < 2) return -1;
    return (static_cast<unsigned char>(frame->payload[0]) << 8) |
           static_cast<unsigned char>(frame->payload[1]);
}

// A client frame (final, masked with a zero key, so the payload goes as it is).
inline std::string ClientFrame(unsigned opcode, std::string_view payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    f.append(4, '\0');
    f.append(payload);
    return f;
}

}  // namespace tavro::apitest
