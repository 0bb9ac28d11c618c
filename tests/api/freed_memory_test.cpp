// No PIN sent to the endpoint stays in memory that the endpoint gives back: this program
// replaces the global allocation functions and looks through every block as it is freed.

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/server.hpp"
#include "rigs/api/ws_test_client.hpp"

namespace {

constexpr char kPin[] = "7531-secret-pin-7531";

std::atomic<bool> watching{false};
std::atomic<int> blocksWithPin{0};

void look(void* p) noexcept {
    if (p == nullptr || !watching.load(std::memory_order_relaxed)) return;
    if (::memmem(p, ::malloc_usable_size(p), kPin, sizeof kPin - 1) != nullptr)
        blocksWithPin.fetch_add(1);
}

void* take(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

void* takeAligned(std::size_t n, std::align_val_t a) {
    const auto align = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}

void give(void* p) noexcept {
    look(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    return take(n);
}
void* operator new[](std::size_t n) {
    return take(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return takeAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return takeAligned(n, a);
}
void operator delete(void* p) noexcept {
    give(p);
}
void operator delete[](void* p) noexcept {
    give(p);
}
void operator delete(void* p, std::size_t) noexcept {
    give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    give(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    give(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    give(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    give(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    give(p);
}

namespace tavro::apitest {
namespace {

// One request carrying the PIN, in the middle of other bytes.
std::string pinRequest(std::size_t padding) {
    return R"({"token":"t","type":562,"step":2,"pad":")" + std::string(padding, 'p') +
           R"(","pin":")" + kPin + R"("})";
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
        server->ResigerWs([](std::string_view m, std::stop_token) -> std::string {
            if (m == "fail") throw std::runtime_error("handler broke");
            return "ok";
        });
        ASSERT_TRUE(server->Listen(0));
        const std::string request = pinRequest(row.padding);
        blocksWithPin = 0;
        watching = true;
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
        watching = false;
        EXPECT_EQ(blocksWithPin.load(), 0);
    }
}

}  // namespace
}  // namespace tavro::apitest
