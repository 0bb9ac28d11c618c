// Measures the agent's local API: resident memory, threads and descriptors at rest, with 1, 64 and
// the cap's number of idle WebSockets, and before and after one message of the largest size. Prints
// figures; asserts nothing. Run by hand, ideally with a Release build of the agent:
//
//   app_api_conn_measure [agent path]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/websocket.hpp>

#include "api/server.hpp"
#include "app/api_agent.hpp"
#include "rigs/api/ws_test_client.hpp"

int main(int argc, char** argv) {
    using namespace tavro;
    const std::string agentPath = argc > 1 ? argv[1] : TAVRO_SIGN_PATH;
    // The account endpoint points nowhere: the large request's token check fails at once.
    test::ApiAgent agent(agentPath, "port: 0\napi_base:\n  zorbu2: https://127.0.0.1:1/z\n");
    if (!agent.Start()) {
        std::fprintf(stderr, "the agent did not start: %s\n", agent.child().out().c_str());
        return 1;
    }
    const auto report = [&](const char* what) {
        const auto fds = std::distance(
            std::filesystem::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/fd"),
            std::filesystem::directory_iterator());
        std::printf("%-34s VmRSS %6.1f MiB, threads %ld, descriptors %ld\n", what,
                    agent.Status("VmRSS") / 1024.0, agent.Status("Threads"),
                    static_cast<long>(fds));
    };
    // Each page has sent a message and had its reply, so its connection is fully set up.
    std::vector<std::unique_ptr<apitest::WsTestClient>> pages;
    const auto openTo = [&](std::size_t n) {
        while (pages.size() < n) {
            pages.push_back(std::make_unique<apitest::WsTestClient>(agent.port()));
            (void)pages.back()->Request("not json");
        }
    };
    std::printf("agent: %s\n", agentPath.c_str());
    report("at rest");
    for (const std::size_t n : {std::size_t{1}, std::size_t{64}, api::kMaxConnections}) {
        openTo(n);
        report((std::to_string(n) + " idle connections").c_str());
    }
    pages.clear();
    // The agent ends the closed connections' threads after their close.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    report("all closed");

    apitest::WsTestClient big(agent.port());
    big.stream().auto_fragment(true);
    big.stream().write_buffer_bytes(1 << 20);
    const std::string message = R"({"type":10,"token":"t","padding":")" +
                                std::string(api::kMaxMessageSize - 40, 'p') + R"("})";
    big.SendText(message);
    (void)big.Read();
    std::printf("%-34s VmHWM %6.1f MiB\n", "peak over the run", agent.Status("VmHWM") / 1024.0);
    report("after one 64 MiB message");
    agent.Interrupt();
    return 0;
}
