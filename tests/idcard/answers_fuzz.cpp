// Fuzzes the driver's handling of card answers in Sign and in the certificate read (GetCert,
// ReadAll), over a scripted card. Input: one length byte and the ATR (the AID follows from it),
// a flags byte, then the card's answers, each a 2-byte big-endian length and its bytes; a length
// of FFFF makes that transmission fail and the end of the input fails every later one.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "idcard/scard_drive.hpp"
#include "idcard/scripted_card.hpp"
#include "util/hex.hpp"

using tavro::idcard::testing::Bytes;
using tavro::idcard::testing::ScriptedCard;

namespace {

const char* const kAtrs[] = {"3B7A9400008065A20101013D72D641",
                             "3B7F94000080318065B0850300EF120FFF829000"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t p = 0;
    auto take = [&](std::size_t n) -> std::span<const std::uint8_t> {
        n = std::min(n, size - p);
        std::span<const std::uint8_t> s(data + p, n);
        p += n;
        return s;
    };
    if (size < 2) return 0;
    const std::size_t atrLen = take(1)[0];
    std::string atr = tavro::util::HexUpper(take(atrLen % 34));
    const std::uint8_t flags = p < size ? take(1)[0] : 0;
    if (flags & 0x80) atr = kAtrs[flags & 1];  // reach the table's AIDs often

    std::deque<std::optional<Bytes>> answers;
    while (p + 2 <= size) {
        auto len = take(2);
        const std::size_t n = static_cast<std::size_t>(len[0]) << 8 | len[1];
        if (n == 0xFFFF) {
            answers.push_back(std::nullopt);
            continue;
        }
        auto body = take(n);
        answers.emplace_back(Bytes(body.begin(), body.end()));
    }
    auto card = std::make_shared<ScriptedCard>(atr, [&](const Bytes&) -> std::optional<Bytes> {
        if (answers.empty()) return std::nullopt;
        auto a = std::move(answers.front());
        answers.pop_front();
        return a;
    });
    tavro::SCardDrive drive = tavro::NewSCardDrive(card);
    tavro::SignatureRequest req;
    req.Pin = "1234";
    req.Data = "aGVsbG8=";
    req.WithCert = (flags & 2) != 0;
    switch ((flags >> 2) & 3) {
        case 0:
            (void)drive.Sign(req);
            break;
        case 1:
            (void)drive.GetCert(req);
            break;
        case 2:
            (void)drive.ReadAll();
            break;
        default:
            (void)drive.ChangePin(req);
            break;
    }
    if (card->openConnections != 0) __builtin_trap();
    return 0;
}
