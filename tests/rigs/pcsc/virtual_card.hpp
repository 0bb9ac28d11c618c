#pragma once
// A virtual card inside the test process: it speaks vpcd's socket protocol on a thread of its
// own and answers with a CardApp. Inserting connects its socket to a vpcd reader of the rig;
// removing closes it. Both wait until pcscd has noticed.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rigs/pcsc/card_app.hpp"
#include "rigs/pcsc/pcscd_rig.hpp"

namespace tavro::rig {

class VirtualCard {
  public:
    explicit VirtualCard(CardProfile profile);
    ~VirtualCard();
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    // Into vpcd reader `slot` (0 or 1). False when the socket cannot connect or pcscd does not
    // show the card within a few seconds.
    bool Insert(const PcscdRig& rig, int slot = 0);
    // Out of its reader; waits until the reader shows empty (unless pcscd is gone).
    bool Remove();
    // The reader the card sits in ("" when out).
    std::string Reader() const;

    // Command APDUs received so far, in order (control messages excluded).
    std::vector<Bytes> Commands() const;
    void ClearCommands();
    // Commands whose first bytes are `prefix` (e.g. {0x00, 0x20} for every VERIFY).
    std::vector<Bytes> CommandsStartingWith(const Bytes& prefix) const;

    // Control messages (00 power off, 01 power on, 02 reset, 04 get ATR) received so far.
    std::vector<std::uint8_t> Controls() const;

    void SetHook(CommandHook hook);
    template <class F>
    auto WithApp(F&& f) {
        std::lock_guard lock(mu_);
        return f(app_);
    }

  private:
    void serve(int fd);
    void stopThread();

    mutable std::mutex mu_;
    CardApp app_;
    CommandHook hook_;
    std::vector<Bytes> commands_;
    std::vector<std::uint8_t> controls_;
    std::thread thread_;
    std::atomic<int> fd_{-1};
    const PcscdRig* rig_ = nullptr;
    std::string reader_;
};

// vpcd's framing: a 2-byte big-endian length, then the payload. TCP_QUICKACK is set before every
// read, or each APDU stalls on delayed ACKs because vpcd writes length and payload separately.
bool ReadFrame(int fd, Bytes& payload);
bool WriteFrame(int fd, const Bytes& payload);

// Serves one vpcd connection until it closes. `handle` answers APDUs; a returned Reply with
// hangUp ends the connection.
// `onControl` sees every control message.
void ServeVpcd(int fd, CardApp& app, std::mutex& mu,
               const std::function<std::optional<Reply>(const Bytes&)>& handle,
               const std::function<void(std::uint8_t)>& onControl = {});

}  // namespace tavro::rig
