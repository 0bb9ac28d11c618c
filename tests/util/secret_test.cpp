// Wiping secrets in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/secret.hpp"

namespace tavro::util {
namespace {

bool allZero(const char* p, std::size_t n) {
    return std::all_of(p, p + n, [](char c) { return c == 0; });
}

TEST(Wipe, OverwritesTheWholeBufferInPlace) {
    for (const std::size_t n : {3u, 15u, 100u}) {  // short strings live inside the object
        std::string s(n, 'x');
        s.resize(1);  // bytes past the size are part of the secret too
        const char* p = s.data();
        const std::size_t cap = s.capacity();
        WipeString(s);
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(s.data(), p);  // same buffer, no reallocation that would leave a copy
        EXPECT_TRUE(allZero(p, cap)) << n;
    }
    std::vector<std::uint8_t> v(64, 0xAA);
    v.resize(2);
    const auto* p = v.data();
    WipeBytes(v);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.data(), p);
    EXPECT_TRUE(std::all_of(p, p + 64, [](std::uint8_t b) { return b == 0; }));
}

TEST(ScopedWipe, WipesOnEveryWayOut) {
    std::string pin = "123456";
    std::vector<std::uint8_t> apdu = {0x00, 0x20, 0x00, 0x81};
    try {
        ScopedWipe g1(pin);
        ScopedWipe g2(apdu);
        throw std::runtime_error("leave early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(pin.empty());
    EXPECT_TRUE(apdu.empty());

    std::string kept = "654321";
    {
        ScopedWipe g(kept);
        g.release();
    }
    EXPECT_EQ(kept, "654321");

    SecretBuffer buf(std::string_view("puk"));
    {
        ScopedWipe g(buf);
        g.wipe();
        EXPECT_TRUE(buf.empty());
        buf.append("again");
    }
    EXPECT_EQ(buf.view(), "again");  // wipe() disarmed the guard
}

// A record that holds secrets clears itself: the guard calls its ClearSensitiveData, once, on
// whatever way out, and not at all once released.
TEST(ScopedWipe, ClearsARecordThroughItsOwnClear) {
    struct Record {
        std::string pin = "1234";
        std::string name = "kept";
        int clears = 0;
        void ClearSensitiveData() noexcept {
            WipeString(pin);
            ++clears;
        }
    };
    Record thrown;
    try {
        ScopedWipe g(thrown);
        throw std::runtime_error("leave early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(thrown.clears, 1);
    EXPECT_TRUE(thrown.pin.empty());
    EXPECT_EQ(thrown.name, "kept");

    Record early;
    {
        ScopedWipe g(early);
        g.wipe();
        EXPECT_EQ(early.clears, 1);
    }
    EXPECT_EQ(early.clears, 1);  // wipe() disarmed the guard

    Record released;
    {
        ScopedWipe g(released);
        g.release();
    }
    EXPECT_EQ(released.clears, 0);
    EXPECT_EQ(released.pin, "1234");
}

TEST(SecretBuffer, BehavesLikeAByteBuffer) {
    SecretBuffer b;
    b.append("00 20");
    for (int i = 0; i < 300; ++i) b.push_back(static_cast<std::uint8_t>(i));  // several regrowths
    ASSERT_EQ(b.size(), 305u);
    EXPECT_EQ(b.view().substr(0, 5), "00 20");
    EXPECT_EQ(b[5 + 299], static_cast<std::uint8_t>(299));

    SecretBuffer copy = b;
    SecretBuffer moved = std::move(b);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from buffers are empty
    EXPECT_EQ(copy.view(), moved.view());

    moved.resize(3);
    EXPECT_EQ(moved.view(), "00 ");
    moved.resize(5);
    EXPECT_EQ(moved.view(), std::string_view("00 \0\0", 5));
    copy = moved;
    EXPECT_EQ(copy.view(), moved.view());
    copy.clear();
    EXPECT_TRUE(copy.empty());
}

}  // namespace
}  // namespace tavro::util
