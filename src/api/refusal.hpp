#pragma once
// Connections turned away without a thread of their own, on the accept thread: each one's
// request header is read (closing with the request unread would reset the connection under the
// answer), answered with 503, and the connection closed; all of it within a timeout. The queue
// holds a bounded number at once; the accept loop waits while it is full, so that further
// connections stay in the kernel's backlog instead of being closed unanswered.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string_view>

namespace tavro::api {

class Refusal;

class RefusalQueue {
  public:
    // onRoom: called on the accept thread when a full queue has room again.
    RefusalQueue(std::size_t max, std::function<void()> onRoom)
        : max_(max), onRoom_(std::move(onRoom)) {}
    RefusalQueue(const RefusalQueue&) = delete;
    RefusalQueue& operator=(const RefusalQueue&) = delete;

    bool Full() const { return list_.size() >= max_; }
    // Answers the connection with 503 and the text (a string that lives as long as the queue).
    // A full queue closes it at once; the accept loop does not let that happen.
    void Start(boost::asio::ip::tcp::socket socket, std::string_view text,
               std::chrono::milliseconds timeout);
    // Closes every connection still being turned away.
    void FinishAll();

  private:
    friend class Refusal;
    using List = std::list<std::shared_ptr<Refusal>>;
    void finished(List::iterator at);

    const std::size_t max_;
    std::function<void()> onRoom_;
    List list_;
};

}  // namespace tavro::api
