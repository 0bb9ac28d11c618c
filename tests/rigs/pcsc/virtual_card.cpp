/*
 * Speaks vpcd's framing, where each message is a two-byte big-endian length followed by its
 * payload. A one-byte payload is a control code and a longer one is an APDU. ServeVpcd reads
 * frames in a loop, applies control codes to the CardApp under the given mutex and hands APDUs to
 * a callback whose reply it writes back. VirtualCard connects to a vpcd port inside the rig's
 * namespace and runs ServeVpcd on its own thread, recording commands and control codes under mu_
 * and letting a hook replace replies. The card counts as inserted for exactly as long as that
 * connection is open.
 */
#include "rigs/pcsc/virtual_card.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::rig {
namespace {

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        const ssize_t r = ::recv(fd, p, n, 0);
        // EINTR is retried. A return of 0 (the peer closed) or any other error ends the read with
        // false.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // With MSG_NOSIGNAL, a closed peer gives an error return instead of SIGPIPE.
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

bool ReadFrame(int fd, Bytes& payload) {
    std::uint8_t len[2];
    if (!readAll(fd, len, 2)) return false;
    // The length is big-endian, so bytes 01 02 mean a 258-byte payload. A zero length succeeds
    // without reading further.
    payload.resize(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    return payload.empty() || readAll(fd, payload.data(), payload.size());
}

bool WriteFrame(int fd, const Bytes& payload) {
    Bytes frame{static_cast<std::uint8_t>(payload.size() >> 8),
                static_cast<std::uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return writeAll(fd, frame.data(), frame.size());
}

void ServeVpcd(int fd, CardApp& app, std::mutex& mu,
               const std::function<std::optional<Reply>(const Bytes&)>& handle,
               const std::function<void(std::uint8_t)>& onControl) {
    Bytes msg;
    while (ReadFrame(fd, msg)) {
        // A one-byte frame is a control code. onControl sees every code, unknown ones too, before
        // it is applied.
        if (msg.size() == 1) {
            if (onControl) onControl(msg[0]);
            switch (msg[0]) {
                case 0x00:  // power off
                case 0x01:  // power on
                case 0x02:  // reset
                {
                    std::lock_guard lock(mu);
                    // Power off, power on and reset all return the card application to its reset
                    // state.
                    app.Reset();
                    break;
                }
                case 0x04: {  // get ATR, answered also while powered off
                    Bytes atr;
                    {
                        std::lock_guard lock(mu);
                        atr = app.Atr();
                    }
                    // A failed write ends serving, just like a failed read.
                    if (!WriteFrame(fd, atr)) return;
                    break;
                }
                default:
                    break;
            }
            continue;
        }
        std::optional<Reply> reply = handle(msg);
        // A nullopt reply or hangUp ends serving without an answer, and the caller then closes the
        // connection so vpcd sees the card leave.
        if (!reply || reply->hangUp) return;
        if (!WriteFrame(fd, reply->bytes)) return;
    }
}

VirtualCard::VirtualCard(CardProfile profile) : app_(std::move(profile)) {}

VirtualCard::~VirtualCard() {
    stopThread();
}

// Stopping any earlier connection first means a second Insert moves the card. Returns whether
// pcscd shows a card within WaitCard's default 5 seconds.
bool VirtualCard::Insert(const PcscdRig& rig, int slot) {
    stopThread();
    const int fd = rig.ConnectInNamespace(PcscdRig::kVpcdBasePort + slot);
    if (fd < 0) return false;
    {
        // rig_ and reader_ change under mu_ because Reader and Remove read them from other
        // threads.
        std::lock_guard lock(mu_);
        app_.Reset();
        rig_ = &rig;
        reader_ = PcscdRig::VpcdReader(slot);
    }
    // fd_ is set before the thread starts, so stopThread can always shut the socket down to end
    // the serving loop.
    fd_ = fd;
    thread_ = std::thread([this, fd] { serve(fd); });
    return rig.WaitCard(PcscdRig::VpcdReader(slot), true);
}

// The hook is copied under the lock but called outside it. Commands are recorded even when the
// hook answers, and an empty hook result falls through to the card application. serve shuts the
// socket down but never closes it; stopThread does.
void VirtualCard::serve(int fd) {
    ServeVpcd(
        fd, app_, mu_,
        [this](const Bytes& apdu) -> std::optional<Reply> {
            CommandHook hook;
            {
                std::lock_guard lock(mu_);
                commands_.push_back(apdu);
                hook = hook_;
            }
            if (hook) {
                if (auto r = hook(apdu)) return r;
            }
            std::lock_guard lock(mu_);
            return Reply{app_.Process(apdu), false};
        },
        [this](std::uint8_t c) {
            std::lock_guard lock(mu_);
            controls_.push_back(c);
        });
    // The connection ended (removed, hung up or vpcd gone): the card is out.
    ::shutdown(fd, SHUT_RDWR);
}

void VirtualCard::stopThread() {
    // exchange means only one caller shuts down and closes a given descriptor. The shutdown
    // unblocks recv so join can return, and the close comes after the join so the thread never
    // reads a closed descriptor.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd >= 0) ::close(fd);
}

bool VirtualCard::Remove() {
    stopThread();
    const PcscdRig* rig = nullptr;
    std::string reader;
    {
        std::lock_guard lock(mu_);
        rig = rig_;
        reader = reader_;
        rig_ = nullptr;
        reader_.clear();
    }
    // Returns true without waiting if the card was never inserted or pcscd is stopped. Otherwise
    // it waits for the reader to show empty.
    if (rig == nullptr || !rig->Running()) return true;
    return rig->WaitCard(reader, false);
}

std::string VirtualCard::Reader() const {
    std::lock_guard lock(mu_);
    return reader_;
}

std::vector<Bytes> VirtualCard::Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
}

void VirtualCard::ClearCommands() {
    std::lock_guard lock(mu_);
    commands_.clear();
}

std::vector<Bytes> VirtualCard::CommandsStartingWith(const Bytes& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<Bytes> out;
    for (const Bytes& c : commands_) {
        // Compares whole leading bytes, so an empty prefix returns every command.
        if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin()))
            out.push_back(c);
    }
    return out;
}

std::vector<std::uint8_t> VirtualCard::Controls() const {
    std::lock_guard lock(mu_);
    return controls_;
}

void VirtualCard::SetHook(CommandHook hook) {
    std::lock_guard lock(mu_);
    // serve copies the hook for each APDU, so a new hook applies from the next command.
    hook_ = std::move(hook);
}

}  // namespace tavro::rig
