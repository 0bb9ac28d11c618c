// vcard: the virtual national ID card as a program, for suites that run it beside pcscd (started
// inside the rig's namespace with nsenter). It connects to vpcd, which is the insertion, serves
// until vpcd closes the connection or SIGTERM arrives, and appends every command APDU as a hex
// line to the log file.
//
//   vcard --port 35963 --atr HEX --cert DER_FILE --key PEM_FILE [--pin TEXT] [--puk TEXT]
//         [--log FILE] [--chunk N]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "rigs/pcsc/test_pki.hpp"
#include "rigs/pcsc/virtual_card.hpp"

namespace {

using tavro::rig::Bytes;

int usage() {
    std::cerr << "usage: vcard --port N --atr HEX --cert DER_FILE --key PEM_FILE [--pin TEXT] "
                 "[--puk TEXT] "
                 "[--log FILE] [--chunk N]\n";
    return 2;
}

int connectLoopback(int port) {
    // vpcd listens once pcscd has loaded it; allow it a moment.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            const int one = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return s;
        }
        ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int port = tavro::rig::PcscdRig::kVpcdBasePort;
    std::string atr = tavro::rig::kAtr20a, certFile, keyFile, pin = "12340000",
                puk = "123456780000", logFile;
    std::size_t chunk = 256;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--port") {
            port = std::stoi(v);
        } else if (a == "--atr") {
            atr = v;
        } else if (a == "--cert") {
            certFile = v;
        } else if (a == "--key") {
            keyFile = v;
        } else if (a == "--pin") {
            pin = v;
        } else if (a == "--puk") {
            puk = v;
        } else if (a == "--log") {
            logFile = v;
        } else if (a == "--chunk") {
            chunk = std::stoul(v);
        } else {
            return usage();
        }
    }
    if (certFile.empty() || keyFile.empty()) return usage();

    std::ifstream in(certFile, std::ios::binary);
    tavro::rig::CardIdentity id;
    id.der.assign(std::istreambuf_iterator<char>(in), {});
    FILE* kf = std::fopen(keyFile.c_str(), "r");
    if (kf == nullptr) return usage();
    EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    std::fclose(kf);
    if (key == nullptr) {
        std::cerr << "vcard: cannot read the key\n";
        return 1;
    }
    id.key = tavro::rig::KeyPtr(key, tavro::rig::EvpKeyFree{});

    tavro::rig::CardProfile profile = tavro::rig::ProfileFor(atr, id);
    profile.pin = pin;
    profile.puk = puk;
    profile.signChunk = chunk;
    tavro::rig::CardApp app(std::move(profile));
    std::mutex mu;

    const int fd = connectLoopback(port);
    if (fd < 0) {
        std::cerr << "vcard: cannot connect to vpcd on port " << port << "\n";
        return 1;
    }
    std::ofstream log;
    if (!logFile.empty()) log.open(logFile, std::ios::app);
    tavro::rig::ServeVpcd(fd, app, mu, [&](const Bytes& apdu) -> std::optional<tavro::rig::Reply> {
        if (log.is_open()) log << tavro::rig::Hex(apdu) << std::endl;
        std::lock_guard lock(mu);
        return tavro::rig::Reply{app.Process(apdu), false};
    });
    ::close(fd);
    return 0;
}
