// No PIN sent to the endpoint stays in memory that the endpoint gives back: this program
// looks through every block as it is freed (common/freed_blocks).

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "common/freed_blocks.hpp"
#include "rigs/api/ws_test_client.hpp"

namespace tavro::apitest {
namespace {

constexpr char kPin[] = "7531-secret-pin-7531";
// Never freed while a watch is on.
const std::vector<std::string> kPinPattern{kPin};

// One request carrying the PIN, in the middle of other bytes.
std::string pinRequest(std::size_t padding) {
    return R"({"token":"t","type":562,"step":2,"pad":")" + std::string(padding, 'p') +
           R"(","pin":")" + kPin + R"("})";
}

// The watch itself: a copy of the request freed unwiped is seen, so a zero below means none was.
TEST(FreedMemory, TheWatchSeesACopyFreedUnwiped) {
    testutil::FreedBlockWatch watch(kPinPattern);
    {
        const auto copy = std::make_unique<std::string>(pinRequest(40));
        ASSERT_NE(copy->find(kPin), std::string::npos);
    }
    EXPECT_EQ(watch.Stop(), 1);
}

TEST(FreedMemory, HoldsNoPinOnceTheConnectionIsGone) {
    struct Row {
        const char* name;
        std::size_t padding;  // small requests pass through the stream's own read buffer whole
        int messages;         // PIN requests before the end
        enum { kClose, kDrop, kHandlerFails, kStop } end;
    };
    const Row rows[] = {
        {"small request, then close", 0, 1, Row::kClose},
        {"small request, then drop", 0, 1, Row::kDrop},
        {"three requests, then close", 40, 3, Row::kClose},
        {"large request, then close", 200000, 1, Row::kClose},
        {"request, then the handler fails", 0, 1, Row::kHandlerFails},
        {"request, then the server stops", 0, 1, Row::kStop},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto server = std::move(*api::NewServer());
        server->ResigerWs([](std::string_view m, util::Cancellation) -> std::string {
            if (m == "fail") throw std::runtime_error("handler broke");
            return "ok";
        });
        ASSERT_TRUE(server->Listen(0));
        const std::string request = pinRequest(row.padding);
        testutil::FreedBlockWatch watch(kPinPattern);
        {
            WsTestClient ws(server->Port());
            for (int i = 0; i < row.messages; ++i) EXPECT_EQ(ws.Request(request), "ok");
            switch (row.end) {
                case Row::kClose:
                    ws.Close(1000);
                    break;
                case Row::kDrop:
                    ws.Drop();
                    break;
                case Row::kHandlerFails:
                    ::testing::internal::CaptureStderr();  // the failure's backtrace
                    ws.SendText("fail");
                    EXPECT_EQ(ws.Read().data, R"({"error":"handler broke"})");
                    server->Stop();
                    (void)::testing::internal::GetCapturedStderr();
                    break;
                case Row::kStop:
                    break;
            }
            server->Stop();  // waits for the connection's thread: its stream is gone after this
        }
        server.reset();
        EXPECT_EQ(watch.Stop(), 0);
    }
}

}  // namespace
}  // namespace tavro::apitest
