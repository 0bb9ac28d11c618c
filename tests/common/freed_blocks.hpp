#pragma once
// Looks through every block given back through operator delete while a watch is on, for byte
// patterns a test names: what a widget frees (Qt's undo history among it) is seen as it goes.
// The program that links freed_blocks.cpp has its global allocation functions replaced.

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
