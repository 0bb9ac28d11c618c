/*
 * Tests for the certificate expiry helpers. They cover sorting the time left into expired,
 * expiring or valid, and reading NotValidAfter from a record. They also cover rendering Mongolian
 * expiry text by calendar day in the process's local zone, counting calendar days across
 * daylight-saving shifts, finding a device's earliest end and choosing a holder name. Cases that
 * depend on the zone create a ScopedTz before calling local(), because local() reads whichever TZ
 * is set at the moment it runs.
 */
#include "cert/expiry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tavro::cert {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// Sets TZ for the test and restores it afterwards.
class ScopedTz {
  public:
    // Saves the earlier TZ, if there was one, so the destructor can restore it. tzset makes the C
    // library reread TZ at once instead of keeping the previous zone.
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Restores TZ exactly: unset if it was unset at construction, otherwise the saved value. It
    // then calls tzset again so later tests see that zone.
    ~ScopedTz() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

// The instant of a local wall-clock time in the current TZ.
sys_seconds local(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A tm_isdst of -1 lets mktime decide whether daylight saving applies. A wall time on a DST
    // date then maps to its real instant instead of landing an hour off.
    tm.tm_isdst = -1;
    return sys_seconds{seconds{std::mktime(&tm)}};
}

std::shared_ptr<const CertRes> certEnding(std::uint64_t notAfter, std::string name = "") {
    auto c = std::make_shared<CertRes>();
    c->Certificate.NotValidAfter = notAfter;
    c->Name = std::move(name);
    return c;
}

TEST(StatusAt, ThirtyDayBoundary) {
    const sys_seconds now{seconds{1'700'000'000}};
    // 2'592'000 seconds is 30 × 86'400, so the rows bracket both edges. Zero or negative time left
    // is expired, 1 second through exactly 30 days is expiring, and one second more is valid.
    const std::pair<long, certStatus> cases[] = {
        {-1, CertStatusExpired},         {0, CertStatusExpired},       {1, CertStatusExpiring},
        {2'592'000, CertStatusExpiring}, {2'592'001, CertStatusValid},
    };
    for (const auto& [left, want] : cases)
        EXPECT_EQ(statusAt(now + seconds{left}, now), want) << left;
    // Far ends do not overflow.
    EXPECT_EQ(statusAt(sys_seconds{seconds{std::numeric_limits<std::int64_t>::max()}},
                       sys_seconds{seconds{-1'000'000}}),
              CertStatusValid);
}

TEST(CertNotAfter, ZeroMeansNone) {
    EXPECT_FALSE(certNotAfter(nullptr).has_value());
    // A NotValidAfter of 0 is treated as having no end date, the same as a null record.
    EXPECT_FALSE(certNotAfter(certEnding(0)).has_value());
    EXPECT_EQ(certNotAfter(certEnding(1'900'000'000)), sys_seconds{seconds{1'900'000'000}});
}

TEST(ExpiryText, CalendarDaysInUlaanbaatar) {
    ScopedTz tz("Asia/Ulaanbaatar");
    // now is 23:50 local time, ten minutes before midnight. An end 40 minutes later falls on the
    // next date and reads as 1 day, while one 5 minutes later reads as today, so the count follows
    // dates rather than elapsed hours.
    const sys_seconds now = local(2025, 3, 14, 23, 50);
    struct Case {
        sys_seconds end;
        std::string text;
    };
    const Case cases[] = {
        {local(2025, 3, 15, 0, 30), "1 хоногийн дараа дуусна: 2025-03-15"},
        {local(2025, 3, 14, 23, 55), "Өнөөдөр дуусна: 2025-03-14"},
        {now + seconds{2'592'000}, "30 хоногийн дараа дуусна: 2025-04-13"},
        {now + seconds{2'592'001}, "2025-04-13 хүртэл хүчинтэй"},
        {now, "Хугацаа дууссан: 2025-03-14"},
        {now - seconds{1}, "Хугацаа дууссан: 2025-03-14"},
        {local(2024, 12, 31, 12, 0), "Хугацаа дууссан: 2024-12-31"},
    };
    for (const auto& c : cases) EXPECT_EQ(expiryText(c.end, now), c.text);
}

TEST(ExpiryText, FollowsTheZoneOfTheCall) {
    const sys_seconds end{seconds{1'741'968'000}};  // 2025-03-14 16:00:00 UTC
    // now is one hour before end. In UTC both instants fall on 2025-03-14, but eight hours ahead
    // they fall on different dates, so the same pair of instants gives different text in each
    // zone.
    const sys_seconds now = end - seconds{3600};
    {
        ScopedTz tz("UTC");
        EXPECT_EQ(expiryText(end, now), "Өнөөдөр дуусна: 2025-03-14");
    }
    {
        ScopedTz tz("Asia/Ulaanbaatar");  // 00:00 the next day, now 23:00
        EXPECT_EQ(expiryText(end, now), "1 хоногийн дараа дуусна: 2025-03-15");
    }
}

TEST(CalendarDaysBetween, AcrossDaylightSavingChanges) {
    ScopedTz tz("America/New_York");
    struct Case {
        sys_seconds a;
        sys_seconds b;
        long long days;
    };
    // The first row spans 24 elapsed hours but crosses two date changes, so it gives 2. The
    // fall-back row on a single date spans almost 25 hours but gives 0. Swapping the arguments
    // negates the count.
    const Case cases[] = {
        // Spring forward on 2024-03-10: that day has 23 hours.
        {local(2024, 3, 9, 23, 30), local(2024, 3, 11, 0, 30), 2},
        {local(2024, 3, 10, 0, 0), local(2024, 3, 11, 0, 0), 1},
        {local(2024, 3, 9, 0, 0), local(2024, 4, 8, 0, 0), 30},
        // Fall back on 2024-11-03: that day has 25 hours.
        {local(2024, 11, 3, 0, 0), local(2024, 11, 3, 23, 59), 0},
        {local(2024, 11, 2, 23, 59), local(2024, 11, 4, 0, 0), 2},
        {local(2024, 11, 4, 0, 0), local(2024, 11, 2, 23, 59), -2},
    };
    for (const auto& c : cases) EXPECT_EQ(calendarDaysBetween(c.a, c.b), c.days);
}

TEST(SoonestExpiry, EarliestEndSkippingNone) {
    Device d;
    // An empty Certs list and a list of only zero ends both give no value. In the mixed list the
    // zero ends and the null entry are skipped, and the repeated 200 leaves the minimum unchanged.
    EXPECT_FALSE(soonestExpiry(d).has_value());
    d.Certs = {certEnding(0), certEnding(0)};
    EXPECT_FALSE(soonestExpiry(d).has_value());
    d.Certs = {certEnding(0), certEnding(300), certEnding(200),
               certEnding(0), certEnding(200), nullptr};
    EXPECT_EQ(soonestExpiry(d), sys_seconds{seconds{200}});
}

TEST(HolderName, Fallbacks) {
    struct Case {
        std::string surname, givenname, commonName, name, want;
    };
    // Surname and given name are joined by a space when both are present, and parts made only of
    // whitespace count as empty. After that, CommonName is tried, then Name, and an all-empty
    // record gives an empty string.
    const Case cases[] = {
        {"Дорж", "Бат", "CN", "SAN", "Дорж Бат"},
        {"", "Бат", "CN", "SAN", "Бат"},
        {"Дорж", "", "CN", "SAN", "Дорж"},
        {"  ", "\t", "Common", "SAN", "Common"},
        {"", "", "", "SAN", "SAN"},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        CertRes r;
        r.Certificate.Surname = c.surname;
        r.Certificate.Givenname = c.givenname;
        r.Certificate.CommonName = c.commonName;
        r.Name = c.name;
        EXPECT_EQ(holderName(r), c.want);
    }
}

}  // namespace
}  // namespace tavro::cert
