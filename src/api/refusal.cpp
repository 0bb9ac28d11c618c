/*
 * Turns a connection away on the accept thread. A Refusal is kept alive by its pending handlers
 * and by its place in the queue's list, and it races a timer against reading the request header.
 * Once the header is read, it answers 503 with the given text and closes. Finish is reached by
 * whichever comes first and acts once; it removes the object from the list and calls the queue's
 * onRoom callback when the list was full.
 */
#include "api/refusal.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tavro::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// Header bytes read of a connection that is turned away.
constexpr std::size_t kRefusalHeaderLimit = 8192;
}  // namespace

class Refusal : public std::enable_shared_from_this<Refusal> {
  public:
    Refusal(RefusalQueue& queue, tcp::socket socket, std::string_view text)
        : queue_(queue), socket_(std::move(socket)), timer_(socket_.get_executor()), text_(text) {}

    void Begin(RefusalQueue::List::iterator self, std::chrono::milliseconds timeout) {
        self_ = self;
        timer_.expires_after(timeout);
        // Only an expired timer finishes; the cancel in Finish arrives as operation_aborted and is
        // ignored.
        timer_.async_wait([r = shared_from_this()](error_code ec) {
            if (!ec) r->Finish();
        });
        parser_.header_limit(kRefusalHeaderLimit);
        // Only the header is read, with an empty body; any body the peer sends stays unread.
        http::async_read_header(socket_, buffer_, parser_,
                                [r = shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) return r->Finish();
                                    r->answer();
                                });
    }

    // Closes the connection; called on the accept thread.
    void Finish() {
        // Both the timer and the I/O handlers may get here; the flag keeps the list entry from
        // being erased twice.
        if (finished_) return;
        finished_ = true;
        error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
        queue_.finished(self_);  // the running handler still holds this object
    }

  private:
    void answer() {
        try {
            res_.result(http::status::service_unavailable);
            res_.version(11);
            res_.set(http::field::access_control_allow_origin, "*");
            res_.set(http::field::content_type, "text/plain; charset=utf-8");
            res_.body() = text_;
            res_.keep_alive(false);
            res_.prepare_payload();
            http::async_write(socket_, res_, [r = shared_from_this()](error_code, std::size_t) {
                error_code ignored;
                // Whatever the write's outcome, the send side is shut before the close, so the
                // peer sees the answer end.
                r->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                r->Finish();
            });
        } catch (const std::exception&) {
            Finish();
        }
    }

    RefusalQueue& queue_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::string_view text_;
    beast::flat_buffer buffer_{kRefusalHeaderLimit};
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> res_;
    RefusalQueue::List::iterator self_;
    bool finished_ = false;
};

void RefusalQueue::Start(tcp::socket socket, std::string_view text,
                         std::chrono::milliseconds timeout) {
    if (Full()) return;  // the socket closes with this frame
    auto r = std::make_shared<Refusal>(*this, std::move(socket), text);
    r->Begin(list_.insert(list_.end(), r), timeout);
}

void RefusalQueue::FinishAll() {
    // Iterates a copy, since each Finish erases its own entry from list_.
    const List pending = list_;
    for (const auto& r : pending) r->Finish();
}

void RefusalQueue::finished(List::iterator at) {
    const bool wasFull = Full();
    list_.erase(at);
    // Fires only on the step from full to not full, so the paused accept loop restarts once.
    if (wasFull && onRoom_) onRoom_();
}

}  // namespace tavro::api
