#pragma once
// The per-reader certificate cache of ReadAll: a card's record is read once per insertion (as far
// as its ATR tells insertions apart) and a card that failed is tried again after 60 seconds.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "model/response.hpp"

namespace tavro::idcard {

using TimePoint = std::chrono::steady_clock::time_point;

struct cardCacheEntry {
    std::string atr;                      // the ATR of the card the entry is about
    std::shared_ptr<const CertRes> cert;  // null after a failed read
    std::optional<TimePoint> failedAt;    // set only when cert is null
};

// Reader name to entry.
using deviceCertRes = std::map<std::string, cardCacheEntry>;

inline constexpr std::chrono::seconds kRetryAfterFailure{60};

// Reads one card: the reader's position in the listing and its record.
using ReadCardFn = std::function<std::expected<std::shared_ptr<const CertRes>, std::string>(
    std::int64_t, const CardInfo&)>;

// Removes the entries of readers that show no card or another ATR than the entry's.
void pruneCache(deviceCertRes& cache, const std::vector<CardInfo>& readers);

// The records of the cards in the readers, in listing order, served from the cache where it
// holds one and read otherwise (a failed card not again within 60 s of its failure).
CertList collectCards(const std::vector<CardInfo>& readers, deviceCertRes& cache,
                      const ReadCardFn& read, TimePoint now);

}  // namespace tavro::idcard
