#pragma once
// Names and texts of PC/SC return codes for the diagnostic texts.

#include <string>
#include <string_view>

namespace tavro::pcsc {

// "SCARD_E_NO_SMARTCARD" for a known code, "" otherwise. pcsc-lite gives one value both the
// names SCARD_E_UNEXPECTED and SCARD_E_UNSUPPORTED_FEATURE; the latter is what it means there.
std::string_view ScardErrorName(long rv);

// "SCARD_E_NO_SMARTCARD (0x8010000C): no smart card is in the reader"; an unknown code gives
// "unknown PC/SC error (0x...)".
std::string ScardErrorText(long rv);

}  // namespace tavro::pcsc
