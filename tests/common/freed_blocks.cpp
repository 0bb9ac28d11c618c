#include "common/freed_blocks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>

// The sanitizers' allocator interface (gcc ships no header for it). Weak: a program built without
// a sanitizer has neither, and its watch refuses to start.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*))
    __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
}

namespace tavro::testutil {
namespace {

std::atomic<bool> watching{false};
// Hooks inside a look at the patterns; Stop waits for them before it returns.
std::atomic<int> looking{0};
std::atomic<int> blocksSeen{0};
// Set only while no watch is on.
const std::vector<std::string>* watched = nullptr;

// The hooks come in pairs; a block being taken needs no look.
void taken(const volatile void*, size_t) {}

// Runs for every block the program frees, on the freeing thread, before the block is given back:
// free, operator delete, and the old block of a realloc (which always moves under a sanitizer).
void freed(const volatile void* block) {
    if (block == nullptr || !watching.load()) return;
    looking.fetch_add(1);
    if (watching.load()) {
        const void* p = const_cast<const void*>(block);
        const std::size_t size = __sanitizer_get_allocated_size(block);
        for (const std::string& pattern : *watched) {
            if (::memmem(p, size, pattern.data(), pattern.size()) != nullptr) {
                blocksSeen.fetch_add(1);
                break;
            }
        }
    }
    looking.fetch_sub(1);
}

// Installed before main, while the program has one thread, as the interface asks.
const bool hooked = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                    __sanitizer_get_allocated_size != nullptr &&
                    __sanitizer_install_malloc_and_free_hooks(taken, freed) != 0;

const char kNoHooks[] =
    "the freed-block watch needs a sanitizer's allocator hooks; this program has none (build it "
    "with TAVRO_SANITIZE=address)";

// A program built without them fails before its first test, so no test runs unwatched.
class NeedsHooks final : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!hooked) GTEST_FAIL() << kNoHooks;
    }
};
[[maybe_unused]] ::testing::Environment* const needsHooks =
    ::testing::AddGlobalTestEnvironment(new NeedsHooks);

}  // namespace

FreedBlockWatch::FreedBlockWatch(const std::vector<std::string>& patterns) {
    if (!hooked) throw std::logic_error(kNoHooks);
    watched = &patterns;
    blocksSeen = 0;
    watching.store(true);
}

FreedBlockWatch::~FreedBlockWatch() {
    Stop();
}

int FreedBlockWatch::Stop() {
    watching.store(false);
    while (looking.load() != 0) std::this_thread::yield();
    return blocksSeen.load();
}

}  // namespace tavro::testutil
