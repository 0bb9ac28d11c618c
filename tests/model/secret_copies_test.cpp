// Decoding a request leaves no copy of a secret in memory it releases: every heap block freed
// while a request is decoded, used and cleared is searched for the secrets' bytes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "model/json.hpp"

namespace {

std::atomic<bool> g_watch{false};
std::atomic<int> g_sightings{0};
// Long enough that no string keeps them in its inline buffer.
constexpr std::string_view kMarkers[] = {"PIN-7c1e9a2b4d6f8h0j", "PUK-3k5m7n9p1q3r5s7t",
                                         "NEWPIN-9u1v3w5x7y9z"};

void Inspect(void* p) {
    if (p == nullptr || !g_watch.load(std::memory_order_relaxed)) return;
    const std::size_t n = malloc_usable_size(p);
    const std::string_view block(static_cast<const char*>(p), n);
    for (const auto marker : kMarkers) {
        if (block.find(marker) != std::string_view::npos) g_sightings.fetch_add(1);
    }
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
void operator delete(void* p) noexcept {
    Inspect(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    ::operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    ::operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    ::operator delete(p);
}

namespace tavro {
namespace {

std::string Message(std::string_view tail) {
    return std::string(R"({"token":"t","type":562,"step":4,"pin":")") + std::string(kMarkers[0]) +
           R"(","puk_code":")" + std::string(kMarkers[1]) + R"(","new_pin":")" +
           std::string(kMarkers[2]) + R"(")" + std::string(tail) + "}";
}

TEST(SecretCopies, NoneFreedUnwiped) {
    // The watch sees a block the moment it is released, so a planted copy would be found.
    {
        g_watch = true;
        auto* leak = new std::string(kMarkers[0]);
        delete leak;
        g_watch = false;
        ASSERT_EQ(g_sightings.exchange(0), 1);
    }

    struct Case {
        std::string text;
        bool decodes;
    };
    const Case cases[] = {
        {Message(""), true},
        {Message(R"(,"slot":"x")"), false},  // fails after the secrets were bound
        {Message(R"(,"PIN":"short","Pin":")" + std::string(kMarkers[0]) + "-again\""), true},
    };
    for (const Case& c : cases) {
        g_watch = true;
        {
            auto req = json::Decode<SignatureRequest>(c.text);
            EXPECT_EQ(req.has_value(), c.decodes) << c.text;
            if (req) {
                EXPECT_NE(req->Pin.find(kMarkers[0]), std::string::npos);
                EXPECT_EQ(req->PukCode, kMarkers[1]);
                req->ClearSensitiveData();
            }
        }
        g_watch = false;
        EXPECT_EQ(g_sightings.exchange(0), 0) << c.text;
    }
}

}  // namespace
}  // namespace tavro
