// Start-up's single-instance steps as a program, for tests that need two processes.
//   probe lock      take the lock, print "may-run=<0|1> holds=<0|1>", wait for stdin to close
//   probe instance  take the lock; when another process holds it, signal it and exit 0 ("second"),
//                   printing "tavro-sign is already running: <error>" on stderr when that fails;
//                   otherwise listen on the activation socket, print "listening" and one
//                   "activated" line per activation until stdin closes
#include <unistd.h>

#include <cstdio>
#include <string>

#include "log/log.hpp"
#include "platform/activation.hpp"
#include "platform/folders.hpp"
#include "platform/single_instance.hpp"

namespace {

void waitForStdinEnd() {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavro::platform;
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "lock") {
        const InstanceLock lock = AcquireSingleInstance(kInstanceName);
        std::printf("may-run=%d holds=%d\n", lock.MayRun() ? 1 : 0, lock.Holds() ? 1 : 0);
        std::fflush(stdout);
        waitForStdinEnd();
        return 0;
    }
    if (cmd == "instance") {
        const InstanceLock lock = AcquireSingleInstance(kInstanceName);
        if (!lock.MayRun()) {
            if (auto sent = SignalActivate(kInstanceName); !sent) {
                tavro::log::PrintStderr(std::string(kInstanceName) +
                                        " is already running: " + sent.error());
            }
            std::puts("second");
            return 0;
        }
        auto listener = ListenActivate(kInstanceName, [] {
            std::puts("activated");
            std::fflush(stdout);
        });
        if (!listener) {
            std::printf("listen failed: %s\n", listener.error().c_str());
            return 1;
        }
        std::puts("listening");
        std::fflush(stdout);
        waitForStdinEnd();
        return 0;
    }
    std::fprintf(stderr, "usage: %s lock|instance\n", argv[0]);
    return 64;
}
