#pragma once
// The buffer a connection reads its messages into: every block is wiped before it is given back,
// so neither a grown buffer's old block nor the last one keeps a request's PIN.

#include <sys/mman.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <new>

#include "util/secret.hpp"

namespace tavro::api {

// Large blocks come straight from the system and go straight back: the C allocator would keep
// them in the free lists of the thread's arena, where another connection's thread cannot reuse
// them, and the process would hold far more than the message budget.
template <class T>
struct WipingAllocator {
    using value_type = T;
    static constexpr std::size_t kSystemBlock = std::size_t{128} << 10;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) {
        if (n * sizeof(T) < kSystemBlock) return std::allocator<T>{}.allocate(n);
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        util::WipeMemory(p, n * sizeof(T));
        if (n * sizeof(T) < kSystemBlock) {
            std::allocator<T>{}.deallocate(p, n);
        } else {
            ::munmap(p, n * sizeof(T));
        }
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using MessageBuffer = boost::beast::basic_flat_buffer<WipingAllocator<char>>;

inline void WipeReadable(MessageBuffer& buffer) {
    auto data = buffer.data();
    util::WipeMemory(data.data(), data.size());
    buffer.consume(buffer.size());
}

// Clears what the last message left in the buffer's whole block (consumed bytes included).
inline void WipeBlock(MessageBuffer& buffer) {
    WipeReadable(buffer);
    buffer.shrink_to_fit();
}

}  // namespace tavro::api
