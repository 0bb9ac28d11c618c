#include "common/freed_blocks.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace tavro::testutil {
namespace {

std::atomic<bool> watching{false};
std::atomic<int> blocksSeen{0};
// Set only while no watch is on.
const std::vector<std::string>* watched = nullptr;

void look(void* p) noexcept {
    if (p == nullptr || !watching.load(std::memory_order_acquire)) return;
    const std::size_t size = ::malloc_usable_size(p);
    for (const std::string& pattern : *watched) {
        if (::memmem(p, size, pattern.data(), pattern.size()) != nullptr) {
            blocksSeen.fetch_add(1);
            return;
        }
    }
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

FreedBlockWatch::FreedBlockWatch(const std::vector<std::string>& patterns) {
    watched = &patterns;
    blocksSeen = 0;
    watching.store(true, std::memory_order_release);
}

FreedBlockWatch::~FreedBlockWatch() {
    Stop();
}

int FreedBlockWatch::Stop() {
    watching.store(false, std::memory_order_release);
    return blocksSeen.load();
}

}  // namespace tavro::testutil

using tavro::testutil::give;
using tavro::testutil::take;
using tavro::testutil::takeAligned;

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
