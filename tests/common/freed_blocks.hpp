#pragma once
// Looks through every heap block the program frees while a watch is on, for byte patterns a test
// names: through free, operator delete and realloc (Qt's text storage and undo history among
// them), each seen as it goes. It rides on the sanitizer's allocator hooks, so it needs a build
// with AddressSanitizer (ThreadSanitizer has the same hooks); a program that links
// freed_blocks.cpp without them fails before its first test, and a watch started there throws.

#include <string>
#include <vector>

namespace tavro::testutil {

class FreedBlockWatch {
  public:
    // Counts the freed blocks that hold any of `patterns` from now until Stop. The patterns are
    // not copied: a copy freed on the heap would be found again in whatever reuses its memory.
    // Keep them alive, in storage that is never freed, for as long as the watch.
    explicit FreedBlockWatch(const std::vector<std::string>& patterns);
    ~FreedBlockWatch();
    FreedBlockWatch(const FreedBlockWatch&) = delete;
    FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

    // Ends the watch; returns the number of blocks seen with a pattern.
    int Stop();
};

}  // namespace tavro::testutil
