// The cache rules of ReadAll over a scripted read function.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "idcard/card_cache.hpp"

namespace tavro::idcard {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// Builds a reader entry with only a name and an ATR; an empty ATR stands for a reader with no
// card.
CardInfo Reader(std::string name, std::string atr) {
    CardInfo c;
    c.Name = std::move(name);
    c.CardAtr = std::move(atr);
    return c;
}

TEST(CollectCards, RetriesOnlyAfterSixtySecondsAndRestartsTheWait) {
    const std::vector<CardInfo> readers = {Reader("A", ""), Reader("B", "3B01")};
    deviceCertRes cache;
    int reads = 0;
    bool fail = true;
    std::vector<std::int64_t> positions;
    // Counts the reads and records the position each was asked for; it fails while `fail` is set.
    ReadCardFn read =
        [&](std::int64_t i,
            const CardInfo&) -> std::expected<std::shared_ptr<const CertRes>, std::string> {
        ++reads;
        positions.push_back(i);
        if (fail) return std::unexpected("unreadable");
        return std::make_shared<const CertRes>();
    };
    const TimePoint t0 = TimePoint{} + 1h;
    EXPECT_THAT(collectCards(readers, cache, read, t0), IsEmpty());
    EXPECT_EQ(reads, 1);
    // Only reader B is read, yet its position is 1, because the position counts the card-less
    // reader A too.
    EXPECT_EQ(positions, std::vector<std::int64_t>{1});  // the empty reader still counts
    // 59 s after the failure is inside the 60 s wait, so nothing is read.
    EXPECT_THAT(collectCards(readers, cache, read, t0 + 59s), IsEmpty());
    EXPECT_EQ(reads, 1);
    // At exactly 60 s the read is retried; it fails again, and that failure starts a new wait from
    // t0 + 60 s.
    EXPECT_THAT(collectCards(readers, cache, read, t0 + 60s), IsEmpty());  // fails again at 60 s
    EXPECT_EQ(reads, 2);
    fail = false;
    // 119 s is only 59 s after the second failure, so the now-working read is not tried yet.
    EXPECT_THAT(collectCards(readers, cache, read, t0 + 119s), IsEmpty());  // the wait restarted
    EXPECT_EQ(reads, 2);
    // 120 s is 60 s after the second failure: the read runs, succeeds and is cached.
    auto ok = collectCards(readers, cache, read, t0 + 120s);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(reads, 3);
    EXPECT_FALSE(cache.at("B").failedAt);
    // A cached success is returned as it is and never read again, even ten hours later.
    EXPECT_EQ(collectCards(readers, cache, read, t0 + 10h), ok);
    EXPECT_EQ(reads, 3);
}

// Only entries whose reader is still listed with the same non-empty ATR stay; an entry holding a
// failure is kept by the same rule.
TEST(PruneCache, DropsReadersGoneEmptyOrWithAnotherAtr) {
    auto rec = std::make_shared<const CertRes>();
    // Each entry holds the ATR it was read with, the result and the time of the last failure.
    deviceCertRes cache = {
        {"same", {"3B01", rec, std::nullopt}},      {"failed", {"3B01", nullptr, TimePoint{}}},
        {"other atr", {"3B01", rec, std::nullopt}}, {"now empty", {"3B01", rec, std::nullopt}},
        {"gone", {"3B01", rec, std::nullopt}},
    };
    pruneCache(cache, {Reader("same", "3B01"), Reader("failed", "3B01"),
                       Reader("other atr", "3B02"), Reader("now empty", "")});
    std::vector<std::string> left;
    for (const auto& [k, v] : cache) left.push_back(k);
    // The kept keys are expected in sorted order.
    EXPECT_EQ(left, (std::vector<std::string>{"failed", "same"}));
}

}  // namespace
}  // namespace tavro::idcard
