#pragma once
// One I/O thread for a rig server: everything of the server runs on it, the test thread talks
// to it through Call. Stop ends it; pending operations are dropped with the io_context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <thread>

namespace tavro::rig {

class IoThread {
  public:
    IoThread() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
    ~IoThread() { Stop(); }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    boost::asio::io_context& ioc() { return ioc_; }

    // Runs f on the I/O thread and returns its result.
    template <class F>
    auto Call(F f) -> decltype(f()) {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        boost::asio::post(ioc_, [task] { (*task)(); });
        return result.get();
    }

    void Stop() {
        if (!thread_.joinable()) return;
        work_.reset();
        ioc_.stop();
        thread_.join();
    }

  private:
    boost::asio::io_context ioc_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace tavro::rig
