#include "api/ws_session.hpp"

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "log/log.hpp"
#include "model/json_codec.hpp"

namespace tavro::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// First block of a connection's message buffer; it doubles from there as a message grows.
constexpr std::size_t kFirstBlock = 4096;

std::string closeText(const websocket::close_reason& reason) {
    const unsigned code =
        reason.code == websocket::close_code::none ? 1005U : static_cast<unsigned>(reason.code);
    std::string text = fmt::format("websocket: close {}", code);
    if (!reason.reason.empty())
        text.append(": ").append(reason.reason.data(), reason.reason.size());
    return text;
}

// A peer's close with one of these codes, or a dropped connection, ends a connection quietly.
bool quietClose(const websocket::close_reason& reason) {
    const auto code = static_cast<unsigned>(reason.code);
    return reason.code == websocket::close_code::none || code == 1000 || code == 1001 ||
           code == 1005 || code == 1006;
}

// The WebSocket layer refuses the reserved and unassigned codes below 3000 itself, but takes
// every code from 3000 up; the registry's ranges end at 4999.
bool definedCloseCode(std::uint16_t code) {
    return code <= 4999;
}

void printFailure(std::string_view what) {
    std::fprintf(stderr, "websocket handler failure: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::fflush(stderr);
}

std::string errorMessage(std::string_view what) {
    std::string out = "{\"error\":";
    json::AppendString(out, what);
    out += '}';
    return out;
}

}  // namespace

WsSession::WsSession(ConnSocket& socket, ConnState& state, const WsHandler& handler,
                     MessageBudget& budget, PeerWatch& watch, const Limits& limits)
    : socket_(socket),
      state_(state),
      handler_(handler),
      watch_(watch),
      limits_(limits),
      ws_(socket),
      account_(budget, limits.messageAllowance, limits.budgetWait) {}

void WsSession::Run(const HttpRequest& req) {
    if (accept(req)) {
        for (;;) {
            error_code ec;
            const Read read = readMessage(ec);
            if (read == Read::overBudget) {
                endOverBudget();
                break;
            }
            if (read == Read::failed) {
                if (state_.Evicted()) {
                    socket_.SendCloseNow(
                        static_cast<std::uint16_t>(websocket::close_code::going_away));
                } else {
                    reportReadFailure(ec);
                }
                break;
            }
            if (!handle()) break;
        }
    }
    finish();
}

bool WsSession::accept(const HttpRequest& req) {
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::access_control_allow_origin, "*");
    }));
    ws_.read_message_max(limits_.maxMessageSize);
    ws_.control_callback(
        [this](websocket::frame_type kind, beast::string_view) { onControl(kind); });
    error_code ec;
    ws_.accept(req, ec);
    if (ec) return false;
    socket_.ClearDeadline();
    socket_.ScanFrames();
    socket_.BetweenMessages();
    return true;
}

void WsSession::onControl(websocket::frame_type kind) {
    if (kind == websocket::frame_type::close) {
        if (!definedCloseCode(ws_.reason().code))
            socket_.ReplaceNextClose(
                static_cast<std::uint16_t>(websocket::close_code::protocol_error));
    } else {
        // A ping or pong between messages leaves the connection idle.
        socket_.BetweenMessages();
    }
}

// Reads the next message into the block, which grows by doubling as far as the account is
// granted the memory: the old and the new block both count while the one is copied to the other.
WsSession::Read WsSession::readMessage(error_code& ec) {
    const std::size_t limit = std::max(limits_.maxMessageSize, kFirstBlock);
    do {
        if (message_.size() == message_.capacity()) {
            const std::size_t old = message_.capacity();
            // Past the size limit the read that follows fails; one more small block lets it.
            const std::size_t next = old == 0      ? kFirstBlock
                                     : old < limit ? std::min(2 * old, limit)
                                                   : old + kFirstBlock;
            if (!account_.Cover(old + next)) return Read::overBudget;
            message_.reserve(next);
            account_.Cover(message_.capacity());
        }
        const auto space = message_.prepare(message_.capacity() - message_.size());
        socket_.SetOwnSpace(space);
        const std::size_t n = ws_.read_some(space, ec);
        socket_.SetOwnSpace({});
        message_.commit(n);
        if (ec) return Read::failed;
    } while (!ws_.is_message_done());
    socket_.MessageTaken();
    return Read::message;
}

bool WsSession::handle() {
    const bool text = ws_.got_text();
    const bool large = account_.Held() > 0;
    const auto data = message_.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    std::string reply;
    try {
        PeerWatch::Call call(watch_, socket_.native_handle(), socket_.ReadFrames());
        reply = handler_(bytes, util::Cancellation(call));
    } catch (const std::exception& e) {
        fail(e.what());
        return false;
    } catch (...) {
        fail("unknown failure");
        return false;
    }
    release();
    ws_.text(text);
    error_code ec;
    const auto answered = Clock::now();
    writeMessage(reply, ec);  // a failed write shows at the next read
    if (ec) writeFailure_ = ec;
    if (large) {
        // The handler's copies of a large message sit in the allocator's free lists; hand them
        // back to the system.
        std::string().swap(reply);
        ::malloc_trim(0);
    }
    socket_.BetweenMessages(answered);
    return true;
}

void WsSession::fail(std::string_view what) {
    WipeBlock(message_);
    printFailure(what);
    ws_.text(true);
    error_code ec;
    writeMessage(errorMessage(what), ec);
}

void WsSession::endOverBudget() {
    release();
    log::Error("socket error", {log::Field{"error", "message too big for the memory left"}});
    socket_.SetDeadline(Clock::now() + limits_.closeTimeout);
    error_code ec;
    ws_.close(websocket::close_code::too_big, ec);
}

void WsSession::reportReadFailure(const error_code& ec) {
    if (ec == websocket::error::closed) {
        if (!quietClose(ws_.reason()))
            log::Error("socket error", {log::Field{"error", closeText(ws_.reason())}});
    } else if (socket_.SawBadLength()) {
        log::Error("socket error",
                   {log::Field{"error", "websocket: frame length with its top bit set"}});
    } else if (writeFailure_ && ec == asio::error::operation_aborted) {
        // The stream failed in the write of the last reply.
        log::Error("socket error", {log::Field{"error", writeFailure_.message()}});
    } else if (ec != asio::error::eof) {
        log::Error("socket error", {log::Field{"error", ec.message()}});
    }
}

// Gives the block back once it outgrew the allowance, so that a large message's memory goes
// with it.
void WsSession::release() {
    if (message_.capacity() > limits_.messageAllowance) {
        WipeBlock(message_);
        account_.Cover(message_.capacity());
    } else {
        WipeReadable(message_);
    }
}

void WsSession::writeMessage(std::string_view bytes, error_code& ec) {
    socket_.SetWriteDeadline(Clock::now() + socket_.WriteTimeout());
    ws_.write(asio::buffer(bytes.data(), bytes.size()), ec);
    socket_.ClearWriteDeadline();
}

void WsSession::finish() {
    WipeBlock(message_);
    // A stream left open (the handler failed) still holds the last message in its read buffer:
    // reads that end at once take what is left there and wipe the buffer.
    socket_.EndReads();
    while (ws_.is_open()) {
        char rest[512];
        error_code ec;
        ws_.read_some(asio::buffer(rest), ec);
        util::WipeMemory(rest, sizeof rest);
    }
}

}  // namespace tavro::api
