/*
 * Turns a record's NotValidAfter seconds into an instant, compares it with the current time, and
 * formats the end date and the days left in the local zone. localDate wraps localTime into a
 * calendar date, and dateText, expiryText and calendarDaysBetween all go through it, so each of
 * them reads TZ again on every call. statusAt decides which of the four texts expiryText returns.
 * soonestExpiry scans a device's records through certNotAfter, and holderName picks a display name
 * from the parsed subject fields.
 */
#include "cert/expiry.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "cert/local_time.hpp"
#include "util/text.hpp"

namespace tavro::cert {
namespace {

// 30 × 86,400 s. statusAt uses a strict > against it, so exactly 2,592,000 s left still counts as
// expiring.
constexpr std::int64_t kThirtyDays = 2'592'000;

std::optional<std::chrono::year_month_day> localDate(std::chrono::sys_seconds t) {
    // localTime gives none when t does not fit time_t or localtime_r fails; the date is then none,
    // and dateText returns empty text.
    const auto tm = localTime(t);
    if (!tm) return std::nullopt;
    using namespace std::chrono;
    // tm_year counts from 1900 and tm_mon from 0, so tm_year 125 with tm_mon 2 becomes March 2025.
    return year_month_day{year{tm->tm_year + 1900}, month{static_cast<unsigned>(tm->tm_mon + 1)},
                          day{static_cast<unsigned>(tm->tm_mday)}};
}

}  // namespace

std::chrono::sys_seconds fromUnixSeconds(std::uint64_t seconds) {
    // The value is clamped rather than cast. A uint64 above INT64_MAX would otherwise wrap to a
    // negative count and read as an instant before 1970.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::chrono::sys_seconds{
        std::chrono::seconds{static_cast<std::int64_t>(seconds > kMax ? kMax : seconds)}};
}

std::optional<std::chrono::sys_seconds> certNotAfter(const CertRes* record) {
    // A 0 bound yields no end at all, so such a record is never classed as expired or counted by
    // soonestExpiry.
    if (record == nullptr || record->Certificate.NotValidAfter == 0) return std::nullopt;
    return fromUnixSeconds(record->Certificate.NotValidAfter);
}

certStatus statusAt(std::chrono::sys_seconds end, std::chrono::sys_seconds now) {
    const std::int64_t e = end.time_since_epoch().count();
    const std::int64_t n = now.time_since_epoch().count();
    if (e <= n) return CertStatusExpired;
    std::int64_t left = 0;
    // Past the first test e > n, so the difference is positive. It can only overflow int64 when
    // far more than thirty days are left, which is why overflow also means valid.
    if (__builtin_sub_overflow(e, n, &left) || left > kThirtyDays) return CertStatusValid;
    return CertStatusExpiring;
}

std::optional<std::chrono::sys_seconds> soonestExpiry(const Device& device) {
    std::optional<std::chrono::sys_seconds> best;
    for (const auto& c : device.Certs) {
        const auto end = certNotAfter(c);
        // The strict < keeps the first of equal ends, and records without an end are passed over.
        if (end && (!best || *end < *best)) best = end;
    }
    return best;
}

std::string dateText(std::chrono::sys_seconds t) {
    const auto d = localDate(t);
    if (!d) return {};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d->year()),
                       static_cast<unsigned>(d->month()), static_cast<unsigned>(d->day()));
}

std::string expiryText(std::chrono::sys_seconds end, std::chrono::sys_seconds now) {
    const std::string date = dateText(end);
    switch (statusAt(end, now)) {
        case CertStatusExpired:
            return "Хугацаа дууссан: " + date;
        case CertStatusValid:
            return date + " хүртэл хүчинтэй";
        default:
            break;
    }
    // Only expiring ends reach this line, so 0 < end − now ≤ 30 days. Counting by local date means
    // an end at 01:00 tomorrow, seen at 23:00 today, gives 1 rather than 0.
    const long long days = calendarDaysBetween(now, end);
    if (days == 0) return "Өнөөдөр дуусна: " + date;
    return fmt::format("{} хоногийн дараа дуусна: {}", days, date);
}

long long calendarDaysBetween(std::chrono::sys_seconds a, std::chrono::sys_seconds b) {
    const auto da = localDate(a);
    const auto db = localDate(b);
    if (!da || !db) return 0;
    // Midnight UTC of each local date: whole days apart whatever the zone's offsets were.
    using namespace std::chrono;
    return (sys_days{*db} - sys_days{*da}).count();
}

std::string holderName(const CertRes& record) {
    const auto& c = record.Certificate;
    // With both names empty, the joined " " trims to nothing and the choice falls through to
    // CommonName.
    std::string name(util::TrimSpace(c.Surname + " " + c.Givenname));
    if (!name.empty()) return name;
    if (!c.CommonName.empty()) return c.CommonName;
    return record.Name;
}

}  // namespace tavro::cert
