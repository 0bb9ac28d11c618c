#pragma once
// A PC/SC object without readers: every reader listing fails, so no ID card is anywhere.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pcsc/card_api.hpp"

namespace tavro::testing {

class NoReaders final : public pcsc::CardAccess {
  public:
    bool EstablishContext() override { return true; }
    bool HasContext() const override { return true; }
    std::optional<pcsc::ReaderListing> FindSmartcards() override { return std::nullopt; }
    std::unique_ptr<pcsc::CardConnection> Connect(std::string_view) override { return nullptr; }
    std::string LastErrorText() const override { return "no readers in this test\n"; }
};

}  // namespace tavro::testing
