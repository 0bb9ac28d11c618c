#pragma once
// The ID card's command APDUs: the ATR-to-AID table, PIN and PUK padding, the exchange of one
// command (runCommand) and the certificate read (gerCert). All of it runs on an open card
// connection under the driver's mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pcsc/card_api.hpp"
#include "util/secret.hpp"

namespace tavro::idcard {

using Bytes = std::vector<std::uint8_t>;
using Header = std::array<std::uint8_t, 4>;

// The card maker's identifiers: the card's ATR text to the card application's AID text.
struct AidEntry {
    std::string_view atr;
    std::string_view aid;
};
inline constexpr AidEntry aids[] = {
    {"3B7A9400008065A20101013D72D641", "c4388534472221586284986459497864"},
    {"3B7F94000080318065B0850300EF120FFF829000", "f83474236155688834085379"},
    {"3B7F96000080318065B085040120120FFF829000", "f83474236155688834085379"},
};

// The AID bytes for an ATR text (exact comparison); none when the ATR is not in the table.
std::optional<Bytes> aidForAtr(std::string_view atr);

inline constexpr std::size_t kReceiveLimit = 1024;
inline constexpr std::size_t kPinPadded = 8;
inline constexpr std::size_t kPukPadded = 12;

// The text's bytes right-padded with "0" to `size`; a longer text is kept whole.
util::SecretBuffer padSecret(std::string_view secret, std::size_t size);

// The command and answer buffers of one operation. The command buffer may hold a PIN or PUK and
// is wiped whenever it is refilled and when the operation ends.
struct ApduBuffers {
    util::SecretBuffer command;
    Bytes answer;
};

// The card connection of one operation with the PC/SC object whose diagnostic text its calls
// write.
struct CardChannel {
    pcsc::CardAccess& scard;
    pcsc::CardConnection& conn;

    // The object's diagnostic text, with a line of our own in front when one is given.
    std::string diagnostic(std::string_view reason = {}) const;
};

// Sends header, one byte holding the data length, then the data, with the active protocol and
// the receive limit. The answer stays in buf.answer (empty after a failed exchange). The error is
// the diagnostic text; command data longer than the 255 bytes a short APDU carries is refused
// without sending.
std::expected<void, std::string> runCommand(CardChannel& ch, ApduBuffers& buf, const Header& header,
                                            std::size_t maxRecv,
                                            std::span<const std::uint8_t> data);

// The certificate text from DF04/0401: 15 exchanges, the last data byte of each 255-byte chunk
// dropped, trailing zero bytes cut (the first byte always kept). The error is the diagnostic
// text of the first exchange that failed.
std::expected<std::string, std::string> gerCert(CardChannel& ch, std::span<const std::uint8_t> aid);

}  // namespace tavro::idcard
