// The local HTTP/WebSocket endpoint with a plain handler: the upgrade check, CORS, message
// types, order, close codes and their log lines, the message size cap, a failing handler, where
// the server listens, and its listener's close.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/beast/websocket.hpp>

#include "api/log_environment.hpp"
#include "api/raw_peer.hpp"
#include "api/server.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"
#include "rigs/api/ws_test_client.hpp"

namespace tavro::apitest {
namespace {

using ::testing::HasSubstr;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

int count(const std::string& text, std::string_view what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

std::unique_ptr<api::Server> echoServer(api::Server::Options options = {}) {
    auto server = std::move(*api::NewServer(std::move(options)));
    server->ResigerWs(
        [](std::string_view m, util::Cancellation) { return "got:" + std::string(m); });
    if (auto r = server->Listen(0); !r) throw std::runtime_error(r.error());
    return server;
}

TEST(Endpoint, RequestsThatAreNoUpgradeGet426) {
    auto server = echoServer();
    const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>>
        rows = {
            {"plain GET", {}},
            {"upgrade header only", {{"Upgrade", "websocket"}}},
            {"other protocol", {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}}},
            {"no key",
             {{"Connection", "Upgrade"},
              {"Upgrade", "websocket"},
              {"Sec-WebSocket-Version", "13"}}},
            {"old version",
             {{"Connection", "Upgrade"},
              {"Upgrade", "websocket"},
              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
              {"Sec-WebSocket-Version", "8"}}},
        };
    for (const auto& [name, headers] : rows) {
        SCOPED_TRACE(name);
        auto res = HttpRequest(server->Port(), http::verb::get, "/ws", headers);
        EXPECT_EQ(res.result_int(), 426u);
        EXPECT_EQ(res.body(), "Upgrade Required");
        EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    }
    auto other = HttpRequest(server->Port(), http::verb::get, "/other");
    EXPECT_EQ(other.result_int(), 404u);
    EXPECT_EQ(other[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(count(logText(), "socket error"), 0);
}

TEST(Endpoint, CorsPreflightOnEveryPath) {
    auto server = echoServer();
    for (const char* path : {"/ws", "/", "/anything"}) {
        SCOPED_TRACE(path);
        auto res = HttpRequest(server->Port(), http::verb::options, path,
                               {{"Origin", "https://page.example"},
                                {"Access-Control-Request-Method", "GET"},
                                {"Access-Control-Request-Headers", "x-custom"}});
        EXPECT_EQ(res.result_int(), 204u);
        EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
        EXPECT_THAT(std::string(res[http::field::access_control_allow_methods]), HasSubstr("GET"));
        EXPECT_EQ(res[http::field::access_control_allow_headers], "x-custom");
    }
}

TEST(Endpoint, RepliesInTheRequestsTypeAndOrderFromAnyOrigin) {
    auto server = echoServer();
    WsTestClient ws(server->Port(), "/ws?x=1", {{"Origin", "https://any.example"}});
    ws.SendText("one");
    ws.SendBinary(std::string("two\0bytes", 9));
    ws.SendText("three");
    const auto r1 = ws.Read();
    const auto r2 = ws.Read();
    const auto r3 = ws.Read();
    EXPECT_TRUE(r1.text);
    EXPECT_EQ(r1.data, "got:one");
    EXPECT_FALSE(r2.text);
    EXPECT_EQ(r2.data, std::string("got:two\0bytes", 13));
    EXPECT_TRUE(r3.text);
    EXPECT_EQ(r3.data, "got:three");
    WsTestClient noOrigin(server->Port());
    EXPECT_EQ(noOrigin.Request("x"), "got:x");
}

TEST(Endpoint, MessageBytesAreWipedOnceTheHandlerReturns) {
    // The handler looks back at where the previous, longer message lay: the reused buffer must
    // hold zeros there, not the rest of that message's PIN.
    const std::string secret = R"({"token":"t","type":562,"step":2,"pin":"7531-secret-pin-7531"})";
    std::mutex mu;
    const char* last = nullptr;
    std::size_t lastSize = 0;
    std::string leftover;
    bool sawSameBlock = false;
    auto server = std::move(*api::NewServer());
    server->ResigerWs([&](std::string_view m, util::Cancellation) {
        std::lock_guard lock(mu);
        if (last == m.data() && m.size() < lastSize) {
            sawSameBlock = true;
            leftover.assign(last + m.size(), lastSize - m.size());
        }
        last = m.data();
        lastSize = m.size();
        return std::string("ok");
    });
    ASSERT_TRUE(server->Listen(0));
    WsTestClient ws(server->Port());
    EXPECT_EQ(ws.Request(secret), "ok");
    EXPECT_EQ(ws.Request("x"), "ok");
    std::lock_guard lock(mu);
    ASSERT_TRUE(sawSameBlock) << "the second message went to another block";
    EXPECT_EQ(leftover, std::string(secret.size() - 1, '\0'));
}

TEST(Endpoint, CloseCodesAndTheirLogLines) {
    struct Row {
        const char* name;
        std::uint16_t code;  // 0: close without status; 1: drop the connection
        int socketErrors;
    };
    const Row rows[] = {
        {"normal", 1000, 0}, {"going away", 1001, 0}, {"no status", 0, 0},
        {"dropped", 1, 0},   {"app code", 4000, 1},   {"protocol error", 1002, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = count(logText(), "socket error");
        auto server = echoServer();
        {
            WsTestClient ws(server->Port());
            EXPECT_EQ(ws.Request("ping"), "got:ping");
            if (row.code == 1) {
                ws.Drop();
            } else {
                ws.Close(row.code);
                if (row.code >= 1000) {
                    EXPECT_EQ(ws.stream().reason().code, row.code);  // the close is echoed
                }
            }
        }
        server->Stop();  // waits for the connection's thread, so its log line is written
        const std::string log = logText();
        EXPECT_EQ(count(log, "socket error") - before, row.socketErrors);
        if (row.code == 4000) {
            EXPECT_THAT(log, HasSubstr("websocket: close 4000"));
        }
    }
}

// A raw peer past its upgrade.
TEST(Endpoint, ACloseWithAnUndefinedCodeIsAnswered1002) {
    const std::pair<std::uint16_t, int> rows[] = {
        {1000, 1000}, {1001, 1001},  {1012, 1012}, {3000, 3000}, {4000, 4000}, {4999, 4999},
        {5000, 1002}, {65535, 1002}, {0, 1002},    {999, 1002},  {1004, 1002}, {1005, 1002},
        {1006, 1002}, {1015, 1002},  {1016, 1002}, {2999, 1002},
    };
    auto server = echoServer();
    for (const auto& [code, answer] : rows) {
        SCOPED_TRACE(code);
        auto peer = upgraded(server->Port());
        const std::string payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        ASSERT_TRUE(peer->Send(ClientFrame(0x8, payload)));
        EXPECT_EQ(serverClose(*peer), answer);
    }
}

TEST(Endpoint, ALengthWithItsTopBitSetIsAProtocolError) {
    const std::pair<std::uint64_t, int> rows[] = {
        {0x8000000000000001ULL, 1002},
        {0xffffffffffffffffULL, 1002},
        {0x7fffffffffffffffULL, 1009},
        {(std::uint64_t{1} << 20) + 1, 1009},
    };
    auto server = echoServer({.maxMessageSize = std::size_t{1} << 20});
    for (const auto& [length, answer] : rows) {
        SCOPED_TRACE(length);
        auto peer = upgraded(server->Port());
        // A message with a 64-bit length first, so the frame that follows is found past it.
        const std::string message(70000, 'm');
        ASSERT_TRUE(peer->Send(ClientFrame(0x1, message)));
        const auto reply = peer->ReadMessage();
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(*reply == "got:" + message) << reply->size() << " bytes";

        std::string header = {'\x81', '\xff'};
        for (int shift = 56; shift >= 0; shift -= 8)
            header.push_back(static_cast<char>((length >> shift) & 0xff));
        header.append(4, '\0');
        // In two pieces, split inside the length.
        ASSERT_TRUE(peer->Send(header.substr(0, 5)));
        ASSERT_TRUE(peer->Send(header.substr(5)));
        EXPECT_EQ(serverClose(*peer), answer);
    }
}

// The protocol error's close frame waits for a frame boundary: a reply still being written to a
// peer that reads slowly goes out whole first, though its chunks start with payload bytes that
// look like a close frame's first byte.
TEST(Endpoint, AProtocolErrorBehindALargeReplyClosesOnlyOnceTheReplyIsWhole) {
    auto server = std::move(*api::NewServer());
    const std::string large(std::size_t{4} << 20, 'h');  // 0x68: its low bits are a close's
    server->ResigerWs([&](std::string_view, util::Cancellation) { return large; });
    ASSERT_TRUE(server->Listen(0));
    auto peer = std::make_unique<RawPeer>(server->Port(), 4096);
    ASSERT_TRUE(peer->Send(UpgradeRequest()));
    ASSERT_TRUE(peer->ReadHead());

    std::string badLength = {'\x81', '\xff'};
    badLength.append(1, '\x80');
    badLength.append(7, '\0');
    badLength.append(4, '\0');
    ASSERT_TRUE(peer->Send(ClientFrame(0x1, "big") + badLength));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's write is stuck
    const auto reply = peer->ReadMessage();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(*reply == large) << reply->size() << " bytes";
    EXPECT_EQ(serverClose(*peer), 1002);
}

TEST(Endpoint, MessagesTheProtocolRefusesCloseOnlyTheirConnection) {
    struct Row {
        const char* name;
        std::string message;
        bool text;
        std::uint16_t code;
    };
    const Row rows[] = {
        {"oversized", std::string(1025, 'b'), true, 1009},
        {"oversized binary", std::string(4096, '\0'), false, 1009},
        {"text that is not UTF-8", "{\"token\":\"\xff\xfe\"}", true, 1007},
    };
    auto server = echoServer(api::Server::Options{.maxMessageSize = 1024});
    WsTestClient other(server->Port());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WsTestClient ws(server->Port());
        EXPECT_EQ(ws.Request(std::string(1020, 'a')).size(), 1024u);  // up to the cap is fine
        if (row.text) {
            ws.SendText(row.message);
        } else {
            ws.SendBinary(row.message);
        }
        auto [reply, err] = ws.TryRead();
        EXPECT_FALSE(reply.has_value());
        EXPECT_EQ(err, websocket::error::closed);
        EXPECT_EQ(ws.stream().reason().code, row.code);
        EXPECT_EQ(other.Request("x"), "got:x");
    }
    // The same bytes in a binary message are the handler's to judge.
    other.SendBinary("\xff\xfe");
    const auto binary = other.Read();
    EXPECT_FALSE(binary.text);
    EXPECT_EQ(binary.data, "got:\xff\xfe");
}

TEST(Endpoint, DefaultCapIsSixtyFourMebibytes) {
    // The handler answers with the size it got, so that only one direction carries the 64 MiB.
    auto server = std::move(*api::NewServer());
    server->ResigerWs(
        [](std::string_view m, util::Cancellation) { return std::to_string(m.size()); });
    ASSERT_TRUE(server->Listen(0));
    // Sanitizer builds take many seconds over the message; the bound is only for a broken server.
    constexpr std::chrono::seconds kLong{90};

    WsTestClient ws(server->Port());
    ws.stream().auto_fragment(true);
    ws.stream().write_buffer_bytes(1 << 20);
    ws.SendText(std::string(api::kMaxMessageSize, 'c'), kLong);
    EXPECT_EQ(ws.Read(kLong).data, std::to_string(api::kMaxMessageSize));

    // One byte more is refused on the frame header alone, before any of the payload arrives.
    WsTestClient over(server->Port());
    const std::uint64_t len = api::kMaxMessageSize + 1;
    std::string header = {'\x81', '\xff'};  // final text frame, masked, 64-bit length
    for (int shift = 56; shift >= 0; shift -= 8)
        header.push_back(static_cast<char>((len >> shift) & 0xff));
    header += "mask";
    asio::write(over.stream().next_layer(), asio::buffer(header));
    auto [reply, err] = over.TryRead();
    EXPECT_FALSE(reply.has_value());
    EXPECT_EQ(err, websocket::error::closed);
    EXPECT_EQ(over.stream().reason().code, 1009);
}

TEST(Endpoint, FailureInTheHandlerEndsOnlyItsConnection) {
    auto server = std::move(*api::NewServer());
    server->ResigerWs([](std::string_view m, util::Cancellation) -> std::string {
        if (m == "boom") throw std::runtime_error("handler broke");
        return "ok";
    });
    ASSERT_TRUE(server->Listen(0));
    WsTestClient other(server->Port());
    WsTestClient ws(server->Port());
    ::testing::internal::CaptureStderr();
    ws.SendBinary("boom");
    const auto last = ws.Read();
    auto [after, err] = ws.TryRead();
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(last.text);
    EXPECT_EQ(last.data, R"({"error":"handler broke"})");
    EXPECT_FALSE(after.has_value());
    EXPECT_THAT(stderrText, HasSubstr("handler broke"));
    EXPECT_EQ(other.Request("still here"), "ok");
}

TEST(Endpoint, ListensOnLoopbackOnlyAndReportsItsPort) {
    auto server = echoServer();
    ASSERT_NE(server->Port(), 0);
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    // 127.0.0.2 is the loopback device too: it answers only when the server listens on every
    // address, not on 127.0.0.1 alone.
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.2"), server->Port()), ec);
    EXPECT_TRUE(ec) << "reachable on 127.0.0.2";

    auto taken = std::move(*api::NewServer());
    const auto r = taken->Listen(server->Port());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("127.0.0.1:" + std::to_string(server->Port())));
    EXPECT_FALSE(taken->Listen(70000));
}

// The listener closes on its own: new connections are refused and the port is free at once,
// the open connections are served on, and the server can listen again.
TEST(Endpoint, CloseListenerRefusesNewConnectionsAndKeepsTheOpenOnes) {
    auto server = echoServer();
    const std::uint16_t port = server->Port();
    WsTestClient open(port);
    EXPECT_EQ(open.Request("a"), "got:a");

    server->CloseListener(std::chrono::seconds(5));
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
    EXPECT_EQ(open.Request("b"), "got:b");

    {
        auto other = std::move(*api::NewServer());
        EXPECT_TRUE(other->Listen(port));
    }
    ASSERT_TRUE(server->Listen(port));
    WsTestClient again(port);
    EXPECT_EQ(again.Request("c"), "got:c");
    EXPECT_EQ(open.Request("d"), "got:d");
}

TEST(Endpoint, StopEndsOpenConnections) {
    auto server = echoServer();
    WsTestClient ws(server->Port());
    EXPECT_EQ(ws.Request("a"), "got:a");
    std::thread stopper([&] { server->Stop(); });
    auto [reply, err] = ws.TryRead();
    stopper.join();
    EXPECT_FALSE(reply.has_value());
    EXPECT_NE(err, asio::error::timed_out);
}

}  // namespace
}  // namespace tavro::apitest
