#include "pcsc/reader_state.hpp"

#include <winscard.h>

#include <string_view>

namespace tavro::pcsc {

std::string StateWords(unsigned long eventState) {
    struct Word {
        unsigned long flag;
        std::string_view word;
    };
    // The order of the words, not of the bits: atrMatch comes last.
    static constexpr Word kWords[] = {
        {SCARD_STATE_IGNORE, "ignore"},
        {SCARD_STATE_UNKNOWN, "unknown"},
        {SCARD_STATE_UNAVAILABLE, "unavailable"},
        {SCARD_STATE_EMPTY, "empty"},
        {SCARD_STATE_PRESENT, "present"},
        {SCARD_STATE_EXCLUSIVE, "exclusive"},
        {SCARD_STATE_INUSE, "inuse"},
        {SCARD_STATE_MUTE, "mute"},
        {SCARD_STATE_ATRMATCH, "atrMatch"},
    };
    const unsigned long flags = eventState & 0xFFFFu;  // the upper half counts events
    std::string out;
    for (const Word& w : kWords) {
        if ((flags & w.flag) == 0) continue;
        if (!out.empty()) out += ',';
        out += w.word;
    }
    return out.empty() ? std::string("unaware") : out;
}

}  // namespace tavro::pcsc
