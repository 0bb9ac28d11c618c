#pragma once
// A FUSE mount whose server reads every lookup and never answers it. A thread that looks a path
// up there waits for the answer until the mount is released; once the server has read the
// lookup, not even the end of the thread's process ends that wait: the exit leaves the thread in
// an uninterruptible sleep (state D), as in a USB driver's ioctl, and its process's descriptors
// open. Mounting needs the right to (root).

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tavro::test {

class StuckMount {
  public:
    explicit StuckMount(std::string dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = std::string("/dev/fuse: ") + std::strerror(errno);
            return;
        }
        const std::string options = "fd=" + std::to_string(fd_) +
                                    ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                    ",group_id=" + std::to_string(::getgid());
        if (::mount("tavro-stuck", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            error_ = std::string("mount: ") + std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
            return;
        }
        server_ = std::thread([this] { serve(); });
    }
    ~StuckMount() { Release(); }
    StuckMount(const StuckMount&) = delete;
    StuckMount& operator=(const StuckMount&) = delete;

    bool Mounted() const { return fd_ >= 0; }
    // Why the mount could not be made.
    const std::string& Error() const { return error_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Waits until the mount holds a lookup (read and never answered), at most the time given;
    // whether it does.
    bool HoldsALookupWithin(std::chrono::milliseconds within) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (held_ == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
        return held_ > 0;
    }

    // Ends the mount's connection: every lookup it holds fails, and its thread goes on.
    void Release() {
        if (fd_ < 0) return;
        stop_ = true;
        server_.join();
        ::close(fd_);  // the last descriptor of the connection: the kernel aborts it
        fd_ = -1;
        ::umount2(dir_.c_str(), MNT_DETACH);
    }

  private:
    // Answers the kernel's INIT; holds every lookup; refuses the rest. Polls, so that Release
    // finds it outside a read.
    void serve() {
        std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
                if (n < 0 && errno != EINTR && errno != EAGAIN) return;
                continue;
            }
            fuse_in_header in;
            std::memcpy(&in, buf.data(), sizeof in);
            switch (in.opcode) {
                case FUSE_INIT: {
                    fuse_init_in init;
                    std::memcpy(&init, buf.data() + sizeof in, sizeof init);
                    struct {
                        fuse_out_header head;
                        fuse_init_out body;
                    } reply{};
                    reply.head.len = sizeof reply;
                    reply.head.unique = in.unique;
                    reply.body.major = FUSE_KERNEL_VERSION;
                    reply.body.minor =
                        std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
                    reply.body.max_readahead = init.max_readahead;
                    reply.body.max_write = 4096;
                    (void)!::write(fd_, &reply, sizeof reply);
                    break;
                }
                case FUSE_LOOKUP:
                    ++held_;
                    break;
                case FUSE_INTERRUPT:
                case FUSE_FORGET:
                case FUSE_BATCH_FORGET:
                    break;
                default: {
                    fuse_out_header head{};
                    head.len = sizeof head;
                    head.unique = in.unique;
                    head.error = -ENOSYS;
                    (void)!::write(fd_, &head, sizeof head);
                }
            }
        }
    }

    std::string dir_;
    std::string error_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> held_{0};
    std::thread server_;
};

}  // namespace tavro::test
