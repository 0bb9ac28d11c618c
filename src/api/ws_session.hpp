#pragma once
// One upgraded connection: reads each message into the connection's wiping block within the
// memory budget, hands it to the handler while the peer watch can cancel the call, and writes
// the reply as a message of the request's type.

#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>

#include "api/conn_socket.hpp"
#include "api/conn_state.hpp"
#include "api/http_answers.hpp"
#include "api/message_budget.hpp"
#include "api/message_buffer.hpp"
#include "api/peer_watch.hpp"
#include "api/server.hpp"

namespace tavro::api {

class WsSession {
  public:
    struct Limits {
        std::size_t maxMessageSize;
        std::size_t messageAllowance;
        std::chrono::milliseconds budgetWait;
        std::chrono::milliseconds closeTimeout;
    };

    WsSession(ConnSocket& socket, ConnState& state, const WsHandler& handler, MessageBudget& budget,
              PeerWatch& watch, const Limits& limits);
    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;

    // Upgrades the connection for the request and serves it until it ends.
    void Run(const HttpRequest& req);

  private:
    enum class Read { message, failed, overBudget };
    using error_code = boost::system::error_code;

    bool accept(const HttpRequest& req);
    Read readMessage(error_code& ec);
    // Hands the message to the handler and writes its reply; false when the connection ends.
    bool handle();
    void fail(std::string_view what);
    void endOverBudget();
    void reportReadFailure(const error_code& ec);
    void release();
    void writeMessage(std::string_view bytes, error_code& ec);
    void finish();
    void onControl(boost::beast::websocket::frame_type kind);

    ConnSocket& socket_;
    ConnState& state_;
    const WsHandler& handler_;
    PeerWatch& watch_;
    const Limits limits_;
    boost::beast::websocket::stream<ConnSocket&> ws_;
    MessageBuffer message_;
    BudgetAccount account_;
    error_code writeFailure_;  // the last reply that could not be written
};

}  // namespace tavro::api
