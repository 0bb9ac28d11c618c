/*
 * Builds and exchanges the ID card's APDUs. runCommand is the one path to the card: it refills the
 * shared command buffer with header, length byte and data, and leaves the answer in the shared
 * answer buffer for the caller to judge. gerCert chains four selects down to the certificate file,
 * then a fixed series of binary reads whose chunks it stitches into text.
 */
#include "idcard/card_commands.hpp"

#include <fmt/format.h>

#include "util/hex.hpp"

namespace tavro::idcard {

std::optional<Bytes> aidForAtr(std::string_view atr) {
    for (const AidEntry& e : aids) {
        // Matching is exact, so the same ATR in another letter case or with spaces is not found.
        if (e.atr == atr) return util::HexDecode(e.aid);
    }
    return std::nullopt;
}

util::SecretBuffer padSecret(std::string_view secret, std::size_t size) {
    util::SecretBuffer out(secret);
    while (out.size() < size) out.push_back('0');
    return out;
}

std::string CardChannel::diagnostic(std::string_view reason) const {
    if (reason.empty()) return scard.LastErrorText();
    return fmt::format("{}\n{}", reason, scard.LastErrorText());
}

std::expected<void, std::string> runCommand(CardChannel& ch, ApduBuffers& buf, const Header& header,
                                            std::size_t maxRecv,
                                            std::span<const std::uint8_t> data) {
    buf.command.clear();
    buf.answer.clear();
    // The length travels in a single byte, so more than 255 data bytes cannot be expressed.
    if (data.size() > 0xFF) {
        return std::unexpected(
            fmt::format("command {} not sent: {} data bytes do not fit in one short command APDU",
                        util::HexUpper(header), data.size()));
    }
    buf.command.reserve(5 + data.size());
    buf.command.append(header.data(), header.size());
    // The length byte is always sent, as 0 for commands without data.
    buf.command.push_back(static_cast<std::uint8_t>(data.size()));
    buf.command.append(data.data(), data.size());
    const std::span<const std::uint8_t> apdu(buf.command.data(), buf.command.size());
    if (!ch.conn.Transmit(ch.conn.ActiveProtocol(), apdu, buf.answer, maxRecv)) {
        // Drops whatever a partial exchange left, so callers always see an empty answer after a
        // failure.
        buf.answer.clear();
        return std::unexpected(ch.diagnostic());
    }
    return {};
}

std::expected<std::string, std::string> gerCert(CardChannel& ch,
                                                std::span<const std::uint8_t> aid) {
    ApduBuffers buf;
    auto send = [&](const Header& h, std::span<const std::uint8_t> data) {
        return runCommand(ch, buf, h, kReceiveLimit, data);
    };
    static constexpr std::uint8_t kDf04[] = {0xDF, 0x04};
    static constexpr std::uint8_t kEf0401[] = {0x04, 0x01};
    if (auto r = send({0x00, 0xA4, 0x04, 0x00}, {}); !r) return std::unexpected(r.error());
    if (auto r = send({0x00, 0xA4, 0x04, 0x00}, aid); !r) return std::unexpected(r.error());
    if (auto r = send({0x00, 0xA4, 0x00, 0x00}, kDf04); !r) return std::unexpected(r.error());
    if (auto r = send({0x00, 0xA4, 0x00, 0x00}, kEf0401); !r) return std::unexpected(r.error());
    auto readAt = [&](std::uint16_t offset) {
        return send({0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                     static_cast<std::uint8_t>(offset & 0xFF)},
                    {});
    };
    // The answer of this read at offset 0 is not kept; only the reads from offset 2 on add text.
    if (auto r = readAt(0x0000); !r) return std::unexpected(r.error());

    std::string collected;
    // Offsets run 2, 0x101, 0x200, … 0x06FB in steps of 255, which makes eight reads; with the
    // four selects, the read at 0 and the two below, that is 15 exchanges.
    for (std::uint16_t offset = 0x0002; offset <= 0x06FB;
         offset = static_cast<std::uint16_t>(offset + 0xFF)) {
        if (auto r = readAt(offset); !r) return std::unexpected(r.error());
        // The status word and the chunk's last data byte are dropped; the next read starts there.
        if (buf.answer.size() > 2) {
            // An answer of exactly three bytes adds nothing, since subtracting the status word and
            // the last data byte leaves zero.
            collected.append(reinterpret_cast<const char*>(buf.answer.data()),
                             buf.answer.size() - 3);
        }
    }
    // Two reads at 0x07FA end the sequence; their answers are not used, but a failure of either
    // one still fails the read.
    for (int i = 0; i < 2; ++i) {
        if (auto r = readAt(0x07FA); !r) return std::unexpected(r.error());
    }

    std::size_t end = collected.size();
    while (end > 1 && collected[end - 1] == '\0') --end;
    collected.resize(end);
    return collected;
}

}  // namespace tavro::idcard
