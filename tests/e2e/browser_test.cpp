// A web page in headless Chromium talks to the agent: it lists the devices, reads a SoftHSM
// token's slots and certificates and signs with the PIN in the request, then posts every reply
// back to the test, which checks the signature against the returned certificate.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rigs/softhsm/softhsm_rig.hpp"
#include "service/agent_fixture.hpp"
#include "util/base64.hpp"

extern char** environ;

namespace tavro::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr std::string_view kData = "signed in the browser";

// Serves the page at "/" and takes the page's report at POST "/result".
class PageServer {
  public:
    explicit PageServer(std::string page) : page_(std::move(page)), acceptor_(ioc_) {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { run(); });
    }
    ~PageServer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard lock(mu_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
            conns.swap(conns_);
        }
        for (auto& t : conns) t.join();
        for (int fd : fds_) ::close(fd);
    }
    std::uint16_t port() const { return port_; }

    std::optional<std::string> waitForReport(std::chrono::seconds wait) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, wait, [&] { return report_.has_value(); });
        return report_;
    }

  private:
    void run() {
        for (;;) {
            tcp::socket socket(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            std::lock_guard lock(mu_);
            if (stopping_) return;
            if (ec) continue;
            // The browser opens spare connections it may never use: one thread per connection.
            fds_.push_back(::dup(socket.native_handle()));
            conns_.emplace_back([this, s = std::move(socket)]() mutable { serve(s); });
        }
    }
    void serve(tcp::socket& socket) {
        beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(socket, buf, req, ec);
            if (ec) return;
            answer(socket, req);
        }
    }
    void answer(tcp::socket& socket, const http::request<http::string_body>& req) {
        boost::system::error_code ec;
        http::response<http::string_body> res{http::status::ok, req.version()};
        if (req.method() == http::verb::post && req.target() == "/result") {
            std::lock_guard lock(mu_);
            report_ = req.body();
            cv_.notify_all();
            res.result(http::status::no_content);
        } else if (req.target() == "/") {
            res.set(http::field::content_type, "text/html; charset=utf-8");
            res.body() = page_;
        } else {
            res.result(http::status::not_found);
        }
        res.prepare_payload();
        http::write(socket, res, ec);
    }

    std::string page_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> report_;
    bool stopping_ = false;
    std::vector<std::thread> conns_;
    std::vector<int> fds_;
};

std::string page(std::uint16_t agentPort) {
    const json requests = json::array({
        json{{"token", "page-token"}, {"type", 10}},
        json{{"token", "page-token"}, {"type", 562}, {"step", 0}},
        json{{"token", "page-token"}, {"type", 562}, {"step", 1}, {"slot", 0}},
        json{{"token", "page-token"},
             {"type", 562},
             {"step", 2},
             {"slot", 0},
             {"index", 0},
             {"pin", "1234"},
             {"data", util::Base64Encode(kData)}},
    });
    return R"(<!doctype html><html><body><script>
const requests = )" +
           requests.dump() +
           R"(;
const replies = [];
function report(extra) {
  fetch("/result", {method: "POST", body: JSON.stringify({replies: replies, error: extra || ""})});
}
const ws = new WebSocket("ws://127.0.0.1:)" +
           std::to_string(agentPort) + R"(/ws");
ws.onopen = () => ws.send(JSON.stringify(requests[0]));
ws.onmessage = (event) => {
  replies.push(JSON.parse(event.data));
  if (replies.length < requests.length) ws.send(JSON.stringify(requests[replies.length]));
  else { ws.close(1000); report(); }
};
ws.onerror = () => report("websocket error");
</script></body></html>)";
}

// The browser as a child process; killed and reaped on destruction.
class Browser {
  public:
    Browser(const std::filesystem::path& dir, const std::string& url) {
        const std::string profile = (dir / "profile").string();
        std::vector<std::string> args = {kChromium,
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--disable-dev-shm-usage",
                                         "--user-data-dir=" + profile,
                                         url};
        // Keep the browser out of the user's own folders.
        std::vector<std::string> env = {
            "HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
            "XDG_CACHE_HOME=" + (dir / "cache").string(), "TMPDIR=" + dir.string()};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("TMPDIR=") ||
                v.find("PROXY") != v.npos || v.find("proxy") != v.npos)
                continue;
            env.emplace_back(v);
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string logPath = (dir / "chromium.log").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, kChromium, &actions, &attr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Browser() {
        if (pid_ <= 0) return;
        // The browser runs in a process group of its own; end that group (its helpers too).
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

std::vector<std::uint8_t> unb64(const std::string& s) {
    auto decoded = util::Base64DecodeStd(s);
    return decoded ? *decoded : std::vector<std::uint8_t>{};
}

TEST(Browser, PageSignsWithASoftHsmTokenThroughTheAgent) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no chromium";
    rig::sharedRig().AddTokens({rig::Token("T562-browser", {rig::Cert(1)})});
    servicetest::Agent agent(servicetest::AgentOptions{.libsPath = rig::sharedRig().LibDir()});

    const std::filesystem::path dir = std::filesystem::path(rig::sharedRig().Dir()) / "browser";
    std::filesystem::create_directories(dir);
    PageServer pages(page(agent.port()));
    std::optional<std::string> report;
    {
        Browser browser(dir, "http://127.0.0.1:" + std::to_string(pages.port()) + "/");
        ASSERT_TRUE(browser.started());
        report = pages.waitForReport(std::chrono::seconds(90));
    }
    ASSERT_TRUE(report.has_value()) << "the page reported nothing; see " << (dir / "chromium.log");
    const json r = json::parse(*report);
    ASSERT_EQ(r["error"], "") << r.dump();
    const json& replies = r["replies"];
    ASSERT_EQ(replies.size(), 4u) << r.dump();

    EXPECT_EQ(replies[0]["code"], 200);
    EXPECT_EQ(replies[0]["message"], "success");
    ASSERT_EQ(replies[1]["code"], 200) << replies[1].dump();
    EXPECT_EQ(replies[1]["result"][0]["name"], "ep2003T562-browser");  // slot description + label
    ASSERT_EQ(replies[2]["code"], 200) << replies[2].dump();
    const std::string cert64 = replies[2]["result"][0]["cert64"];
    ASSERT_EQ(replies[3]["code"], 200) << replies[3].dump();
    const auto certDer = unb64(replies[3]["result"]["cert"]);
    EXPECT_EQ(certDer, unb64(cert64));
    const std::vector<std::uint8_t> data(kData.begin(), kData.end());
    EXPECT_TRUE(rig::SoftHsmRig::Verify(certDer, data, unb64(replies[3]["result"]["signature"])));

    // Every request was checked against the account endpoint with the page's token.
    const auto requests = agent.stub.Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& req : requests) EXPECT_EQ(req.Header("Authorization"), "Bearer page-token");
}

}  // namespace
}  // namespace tavro::e2e
