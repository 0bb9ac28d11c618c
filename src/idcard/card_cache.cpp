/*
 * Keeps one certificate record per reader across ReadAll calls. pruneCache runs first and drops
 * entries whose reader is gone, is empty or now holds a card with another ATR. collectCards then
 * walks the listing: it serves cached records, skips cards that failed recently and reads the rest
 * through the given function, storing either the record or the time of the failure.
 */
#include "idcard/card_cache.hpp"

#include "log/log.hpp"

namespace tavro::idcard {

void pruneCache(deviceCertRes& cache, const std::vector<CardInfo>& readers) {
    std::map<std::string, std::string> current;
    for (const CardInfo& r : readers) {
        // Readers without a card are left out of the map, so their entries are pruned too.
        if (!r.CardAtr.empty()) current[r.Name] = r.CardAtr;
    }
    std::erase_if(cache, [&](const auto& kv) {
        auto it = current.find(kv.first);
        return it == current.end() || it->second != kv.second.atr;
    });
}

CertList collectCards(const std::vector<CardInfo>& readers, deviceCertRes& cache,
                      const ReadCardFn& read, TimePoint now) {
    CertList out;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const CardInfo& r = readers[i];
        if (r.CardAtr.empty()) continue;
        if (auto it = cache.find(r.Name); it != cache.end()) {
            if (it->second.cert) {
                out.push_back(it->second.cert);
                continue;
            }
            // A failure at t = 0 is skipped on calls at t = 30 s and read again on the first call
            // at t = 60 s or later.
            if (it->second.failedAt && now - *it->second.failedAt < kRetryAfterFailure) continue;
        }
        // The index is the reader's position in the full listing, empty readers included.
        auto rec = read(static_cast<std::int64_t>(i), r);
        if (!rec) {
            log::Debug("read ID card", {{"reader", r.Name}, {"error", rec.error()}});
            cache[r.Name] = cardCacheEntry{r.CardAtr, nullptr, now};
            continue;
        }
        cache[r.Name] = cardCacheEntry{r.CardAtr, *rec, std::nullopt};
        out.push_back(*rec);
    }
    return out;
}

}  // namespace tavro::idcard
