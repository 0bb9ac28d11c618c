#pragma once
// What the browser tests need around headless Chromium: a server of the test pages, which also
// takes the pages' reports and hands them commands, and the browser as a child process.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro::e2e {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// Serves pages by path; takes each page's report at POST "/result"; answers GET "/command" with
// the next command the test gives, once there is one (a page asks in a loop).
class PageServer {
  public:
    // Whether the pages carry `Cache-Control: no-store`, which keeps a page out of the browser's
    // back/forward cache, so that leaving the page ends it. The other answers always carry it.
    enum class Caching { noStore, allowed };

    explicit PageServer(std::map<std::string, std::string> pages,
                        Caching caching = Caching::noStore);
    explicit PageServer(std::string page)
        : PageServer(std::map<std::string, std::string>{{"/", std::move(page)}}) {}
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string Url(const std::string& path = "/") const;

    // The next report not taken yet, or nothing within the wait.
    std::optional<std::string> waitForReport(std::chrono::milliseconds wait);
    // The paths asked for so far, in order.
    std::vector<std::string> Served();
    void Command(std::string command);

  private:
    void run();
    void serve(boost::asio::ip::tcp::socket& socket);

    const std::map<std::string, std::string> pages_;
    const Caching caching_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> reports_;
    std::deque<std::string> commands_;
    std::vector<std::string> served_;
    bool stopping_ = false;
    std::vector<std::thread> conns_;
    std::vector<int> fds_;
};

// Headless Chromium on a page, in a process group of its own and a profile under `dir`; killed
// and reaped on destruction.
class Browser {
  public:
    Browser(const std::filesystem::path& dir, const std::string& url);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool started() const { return pid_ > 0; }
    // Asks the browser to end, as a session's end does, and returns at once.
    void Terminate();

  private:
    pid_t pid_ = -1;
};

}  // namespace tavro::e2e
