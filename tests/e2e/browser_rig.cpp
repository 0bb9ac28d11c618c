/*
 * Runs two helpers for browser tests. PageServer is a loopback HTTP server: it serves fixed pages,
 * collects the pages' POST /result reports, and hands out test commands to pages that long-poll
 * /command. Its accept thread starts one thread per connection, and the reports, commands, served
 * paths and stop flag are shared under mu_ and cv_. Browser starts headless Chromium in a process
 * group of its own, with private home, cache and temporary folders and its output going to
 * chromium.log. Terminate or the destructor ends the whole group.
 */
#include "e2e/browser_rig.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string_view>

// The parent's environment is copied into the browser's, minus the entries replaced or dropped
// below.
extern char** environ;

namespace tavro::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Binding port 0 lets the system choose a free port. The port is read back before the thread
// starts, so Url is valid as soon as the constructor returns.
PageServer::PageServer(std::map<std::string, std::string> pages, Caching caching)
    : pages_(std::move(pages)), caching_(caching), acceptor_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
}

// Stopping happens in this order: set stopping_ and wake any /command that is waiting, unblock
// accept and join the accept thread so no new connection is added, then unblock and join the
// connection threads.
PageServer::~PageServer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        cv_.notify_all();
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard lock(mu_);
        // fds_ holds duplicates of the connection sockets. Shutting down a duplicate shuts down
        // the shared socket, so the blocked http::read in serve fails and its thread returns.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    // Only the duplicates are closed here; each socket itself is closed with its thread's lambda.
    for (int fd : fds_) ::close(fd);
}

std::string PageServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Reports come out in arrival order. nullopt means none arrived within wait.
std::optional<std::string> PageServer::waitForReport(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !reports_.empty(); })) return std::nullopt;
    std::string r = std::move(reports_.front());
    reports_.pop_front();
    return r;
}

// Returns a copy, taken under the lock while connection threads may still append.
std::vector<std::string> PageServer::Served() {
    std::lock_guard lock(mu_);
    return served_;
}

// Wakes a /command request that is waiting so it answers with this command.
void PageServer::Command(std::string command) {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(command));
    cv_.notify_all();
}

void PageServer::run() {
    for (;;) {
        tcp::socket socket(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // The lock is held while a connection is registered, so the destructor sees every fd and
        // thread.
        std::lock_guard lock(mu_);
        if (stopping_) return;
        if (ec) continue;
        // The browser opens spare connections it may never use: one thread per connection.
        fds_.push_back(::dup(socket.native_handle()));
        conns_.emplace_back([this, s = std::move(socket)]() mutable { serve(s); });
    }
}

// Serves requests on one connection until a read or write fails. buf lives across requests because
// it may already hold bytes of the next request.
void PageServer::serve(tcp::socket& socket) {
    beast::flat_buffer buf;
    for (;;) {
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(socket, buf, req, ec);
        if (ec) return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        // Every response is no-store unless it is a page served under Caching::allowed.
        res.set(http::field::cache_control, "no-store");
        const std::string target(req.target());
        if (req.method() == http::verb::post && target == "/result") {
            std::lock_guard lock(mu_);
            reports_.push_back(req.body());
            cv_.notify_all();
            res.result(http::status::no_content);
        } else if (target == "/command") {
            std::unique_lock lock(mu_);
            // Long poll: waits up to 60 s for a command. On timeout or stop, the body stays empty
            // and the page simply asks again.
            cv_.wait_for(lock, std::chrono::seconds(60),
                         [&] { return stopping_ || !commands_.empty(); });
            if (!commands_.empty()) {
                res.body() = std::move(commands_.front());
                commands_.pop_front();
            }
        } else if (const auto page = pages_.find(target); page != pages_.end()) {
            {
                std::lock_guard lock(mu_);
                // Records each page served, so a test can tell that navigation reached /other.
                served_.push_back(target);
            }
            res.set(http::field::content_type, "text/html; charset=utf-8");
            if (caching_ == Caching::allowed) res.erase(http::field::cache_control);
            res.body() = page->second;
        } else {
            res.result(http::status::not_found);
        }
        // prepare_payload sets Content-Length, which keeps the connection usable for the next
        // request.
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec) return;
    }
}

Browser::Browser(const std::filesystem::path& dir, const std::string& url) {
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
    // HOME, TMPDIR, XDG_* and any proxy setting from the parent are left out; the first three are
    // replaced above.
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
    // Standard output goes to the log, and standard error is duplicated onto the same file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of 0 makes the browser lead a new group whose id is its pid, so kill(-pid_)
    // also reaches its helper processes.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, kChromium, &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
}

// Only sends SIGTERM to the group; the destructor reaps the process.
void Browser::Terminate() {
    if (pid_ > 0) ::kill(-pid_, SIGTERM);
}

Browser::~Browser() {
    if (pid_ <= 0) return;
    // The browser runs in a process group of its own; end that group (its helpers too).
    ::kill(-pid_, SIGTERM);
    // Waits up to 50 × 100 ms = 5 s for the browser to exit, then kills the group with SIGKILL and
    // waits for it.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace tavro::e2e
