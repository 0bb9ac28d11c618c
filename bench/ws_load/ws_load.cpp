// Load tool for the local API: request latency (p50, p99) and requests per second at 1, 8 and 64
// WebSocket connections, for the device list (type 10) and for a SoftHSM signature with the PIN
// in the request, against an agent with a local account stub; and the same load against a bare
// Beast echo server as the baseline. Prints its figures; asserts nothing.
//
//   ws_load [--requests N]   requests per connection and scenario (default 200)

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"
#include "service/pk_service.hpp"
#include "util/base64.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The baseline: Beast's synchronous WebSocket API, one thread per connection, echoing.
class EchoServer {
  public:
    EchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer() {
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        std::lock_guard lock(mu_);
        for (auto& t : conns_) t.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    void run() {
        for (;;) {
            tcp::socket socket(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (stopping_) return;
            if (ec) continue;
            std::lock_guard lock(mu_);
            conns_.emplace_back([s = std::move(socket)]() mutable {
                websocket::stream<tcp::socket> ws(std::move(s));
                boost::system::error_code e;
                ws.accept(e);
                beast::flat_buffer buf;
                while (!e) {
                    ws.read(buf, e);
                    if (e) break;
                    ws.text(ws.got_text());
                    ws.write(buf.data(), e);
                    buf.consume(buf.size());
                }
            });
        }
    }
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::list<std::thread> conns_;
};

struct Figures {
    double p50_us = 0;
    double p99_us = 0;
    double rps = 0;
    int failures = 0;
};

Figures load(std::uint16_t port, const std::string& message, int connections, int requests,
             const std::string& warmup) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            try {
                asio::io_context ioc;
                websocket::stream<tcp::socket> ws(ioc);
                ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
                ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
                beast::flat_buffer buf;
                if (!warmup.empty()) {
                    ws.write(asio::buffer(warmup));
                    ws.read(buf);
                    buf.consume(buf.size());
                }
                ++ready;
                while (!go) std::this_thread::yield();
                auto& mine = latencies[static_cast<std::size_t>(c)];
                mine.reserve(static_cast<std::size_t>(requests));
                for (int i = 0; i < requests; ++i) {
                    const auto start = Clock::now();
                    ws.write(asio::buffer(message));
                    ws.read(buf);
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    buf.consume(buf.size());
                }
                ws.close(websocket::close_code::normal);
            } catch (const std::exception&) {
                ++failures;
                ++ready;
            }
        });
    }
    while (ready < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    Figures f;
    f.failures = failures;
    if (all.empty()) return f;
    std::sort(all.begin(), all.end());
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.rps = static_cast<double>(all.size()) / seconds;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int requests = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc)
            requests = std::max(1, std::atoi(argv[++i]));
    }

    auto& rig = tavro::rig::sharedRig();
    rig.AddTokens({tavro::rig::Token("T562-bench", {tavro::rig::Cert(1)})});

    const auto& pki = tavro::rig::TestPki::Get();
    tavro::rig::HttpsStub stub(tavro::rig::HttpsStubOptions{pki.Identity(pki.leaf)});
    stub.SetReply(tavro::rig::StubReply{200, R"({"code":200})", {}, {}, false});

    tavro::PkService::Options options;
    options.trust = pki.Trust();
    tavro::platform::PlatformInfo gi;
    gi.OSName = "linux";
    auto service =
        tavro::New(gi, {stub.Url("/z"), "", "", ""}, "bench", 0,
                   std::make_shared<tavro::DeviceList>(), rig.LibDir(), std::move(options));
    auto server = std::move(*tavro::api::NewServer());
    server->ResigerWs([svc = service.get()](std::string_view m) { return svc->Handler(m); });
    if (auto r = server->Listen(0); !r) {
        std::fprintf(stderr, "listen: %s\n", r.error().c_str());
        return 1;
    }
    EchoServer echo;

    const std::string list = R"({"token":"t","type":10})";
    const std::string listSlots = R"({"token":"t","type":562,"step":0})";
    const std::string sign =
        R"({"token":"t","type":562,"step":2,"slot":0,"index":0,"pin":"1234","data":")" +
        tavro::util::Base64Encode(std::string_view("benchmark data")) + "\"}";

    struct Scenario {
        const char* name;
        std::uint16_t port;
        const std::string* message;
        const std::string* warmup;
    };
    const Scenario scenarios[] = {
        {"echo baseline", echo.port(), &list, &list},
        {"type 10", server->Port(), &list, &list},
        {"SoftHSM signature", server->Port(), &sign, &listSlots},
    };
    std::printf("%-20s %6s %12s %12s %12s %8s\n", "scenario", "conns", "p50 (us)", "p99 (us)",
                "req/s", "failed");
    for (const auto& s : scenarios) {
        for (int conns : {1, 8, 64}) {
            const Figures f = load(s.port, *s.message, conns, requests, *s.warmup);
            std::printf("%-20s %6d %12.1f %12.1f %12.0f %8d\n", s.name, conns, f.p50_us, f.p99_us,
                        f.rps, f.failures);
            std::fflush(stdout);
        }
    }
    std::printf("account stub: %d connections for %zu caller-token checks\n", stub.Accepts(),
                stub.Requests().size());
    server->Stop();
    return 0;
}
