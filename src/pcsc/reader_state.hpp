#pragma once
// The state words of a reader in the listing.

#include <string>

namespace tavro::pcsc {

// The flags of an event state as words in a fixed order, joined by commas: ignore, unknown,
// unavailable, empty, present, exclusive, inuse, mute, atrMatch; "unaware" when none is set.
// The changed flag, the unpowered flag and the event counter in the upper 16 bits are not
// reported.
std::string StateWords(unsigned long eventState);

}  // namespace tavro::pcsc
