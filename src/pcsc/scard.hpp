#pragma once
// Our PC/SC object over pcsc-lite: one context for the life of the object, one card connection
// at a time, and a diagnostic text of the last call. Not synchronised: its owner serialises the
// calls (the card driver holds its mutex around each operation).

#include <winscard.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcsc/card_api.hpp"
#include "pcsc/winscard_lib.hpp"

namespace tavro::pcsc {

class SCard final : public CardAccess {
  public:
    // Over the system's libpcsclite.so.1; a library that cannot be loaded makes every call fail
    // with the loader's message in the diagnostic text.
    SCard();
    explicit SCard(std::expected<std::shared_ptr<const WinscardLib>, std::string> lib);
    ~SCard() override;
    SCard(const SCard&) = delete;
    SCard& operator=(const SCard&) = delete;

    bool EstablishContext() override;
    bool HasContext() const override { return context_.has_value(); }
    std::optional<ReaderListing> FindSmartcards() override;
    std::unique_ptr<CardConnection> Connect(std::string_view reader) override;
    std::string LastErrorText() const override { return lastError_; }

    // Receive buffers are never larger than this, whatever a caller asks.
    static constexpr std::size_t kMaxReceive = 65538;

  private:
    friend class SCardConnection;
    class Diagnostic;

    const WinscardApi* api(Diagnostic& d);
    bool establish(Diagnostic& d);
    void dropContext(Diagnostic& d);
    // Drops the context when the code says the service behind it is gone.
    void noteContextCode(Diagnostic& d, long rv);
    long listReaders(Diagnostic& d, std::vector<std::string>& names);
    void readAttributes(Diagnostic& d, ReaderEntry& entry);

    std::expected<std::shared_ptr<const WinscardLib>, std::string> lib_;
    std::optional<SCARDCONTEXT> context_;
    bool connectionOpen_ = false;
    std::string lastError_;
};

}  // namespace tavro::pcsc
