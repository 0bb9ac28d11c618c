#pragma once
// The sockets of every connection this process keeps to the outside: the server link's WebSocket
// and the HTTPS client's connections, kept ones included. A way out of the process that may leave
// a thread behind ends them all at once: the process keeps its descriptors while that thread
// sleeps in the kernel, and a peer would go on talking to a connection that nobody reads.

namespace tavro::net {

// A socket of the caller's, registered until RemoveOutsideSocket, which must come before the
// caller closes it (so that the number is never another descriptor's while registered).
void AddOutsideSocket(int fd);
void RemoveOutsideSocket(int fd);

// A registered duplicate of a socket that another layer owns and may close on its own (Asio,
// Beast's closing handshake): the duplicate is ours, so its number cannot be reused while it is
// registered. Closed with the object. Shutting it down ends the connection for every descriptor
// of the socket.
class OutsideSocketCopy {
  public:
    OutsideSocketCopy() = default;
    // Nothing is registered when the duplicate cannot be made.
    explicit OutsideSocketCopy(int fd);
    ~OutsideSocketCopy();
    OutsideSocketCopy(OutsideSocketCopy&& other) noexcept;
    OutsideSocketCopy& operator=(OutsideSocketCopy&& other) noexcept;
    OutsideSocketCopy(const OutsideSocketCopy&) = delete;
    OutsideSocketCopy& operator=(const OutsideSocketCopy&) = delete;

  private:
    void reset() noexcept;
    int fd_ = -1;
};

// Shuts every registered socket down both ways: each peer sees the end at once. The descriptors
// stay open for their owners.
void EndOutsideConnections();

}  // namespace tavro::net
