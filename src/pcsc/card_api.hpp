#pragma once
// What the card driver needs of a PC/SC object. SCard (pcsc/scard.hpp) implements it over
// pcsc-lite; tests and fuzz targets put scripted implementations in its place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::pcsc {

enum class Protocol { T0, T1 };

// One reader of the listing. The optional fields are present only for a reader with a card in
// it (present, not exclusive) that could be connected, each only when its attribute was read.
struct ReaderEntry {
    std::string name;
    std::string state;             // StateWords of the event state
    unsigned long eventState = 0;  // the raw event state, counter bits included
    std::optional<std::string> vendorName;
    std::optional<std::string> systemName;
    std::optional<std::string> atr;           // upper-case hexadecimal
    std::optional<std::string> serialNumber;  // upper-case hexadecimal of the attribute bytes
};

struct ReaderListing {
    std::vector<ReaderEntry> reader;  // in the order PC/SC lists the readers
};

// An open card connection. Destroying it disconnects leaving the card as it is (no reset, no
// power-down). Its calls write the owning object's diagnostic text, so the object must outlive
// the connection.
class CardConnection {
  public:
    virtual ~CardConnection() = default;
    CardConnection() = default;
    CardConnection(const CardConnection&) = delete;
    CardConnection& operator=(const CardConnection&) = delete;

    // The card's ATR as upper-case hexadecimal, two digits per byte, no separators.
    virtual std::string CardAtr() const = 0;
    virtual Protocol ActiveProtocol() const = 0;
    // Sends one command APDU with the send header of `protocol` and receives at most maxRecv
    // bytes into `answer` (resized to what came back). False only when the transmission itself
    // fails; then `answer` is empty. No GET RESPONSE is sent and no Le corrected on our own.
    virtual bool Transmit(Protocol protocol, std::span<const std::uint8_t> command,
                          std::vector<std::uint8_t>& answer, std::size_t maxRecv) = 0;
    // Disconnects now, leaving the card; later calls fail. Idempotent.
    virtual bool Disconnect() = 0;
};

class CardAccess {
  public:
    virtual ~CardAccess() = default;

    // A user-scope context; success at once when one is held.
    virtual bool EstablishContext() = 0;
    virtual bool HasContext() const = 0;
    // The readers with their states and, for present cards, their attributes. Establishes the
    // context when none is held. None on failure, on no reader at all included.
    virtual std::optional<ReaderListing> FindSmartcards() = 0;
    // Shared connection, T=0 or T=1. A reader name that PC/SC does not know falls back to the
    // first listed reader. Null on failure; no connection is left open then.
    virtual std::unique_ptr<CardConnection> Connect(std::string_view reader) = 0;
    // Multi-line diagnostic text of the last call, successful or not.
    virtual std::string LastErrorText() const = 0;
};

}  // namespace tavro::pcsc
