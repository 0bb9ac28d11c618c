#pragma once
// End of validity of certificate records: state, nearest end of a device, the Mongolian validity
// text, calendar days in the local time zone, and the holder's display name.
//
// Instants are whole seconds (std::chrono::sys_seconds): an end of validity is whole seconds
// anyway, and comparing it with a current time floored to seconds gives the same states.
// Local dates follow the TZ environment variable at the time of each call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/records.hpp"
#include "model/status.hpp"

namespace tavro::cert {

// A record's validity bound (seconds since 1970) as an instant; values beyond the range of
// sys_seconds are clamped to its end.
std::chrono::sys_seconds fromUnixSeconds(std::uint64_t seconds);

// The record's end of validity; none when the record is absent or its NotValidAfter is 0.
std::optional<std::chrono::sys_seconds> certNotAfter(const CertRes* record);
inline std::optional<std::chrono::sys_seconds> certNotAfter(
    const std::shared_ptr<const CertRes>& record) {
    return certNotAfter(record.get());
}

// Expired when end <= now, valid when more than 2,592,000 s are left, else expiring.
certStatus statusAt(std::chrono::sys_seconds end, std::chrono::sys_seconds now);

// The earliest end among the device's certificates (the first of equal ends); none when no
// certificate has one.
std::optional<std::chrono::sys_seconds> soonestExpiry(const Device& device);

// "YYYY-MM-DD" of an instant in the local time zone.
std::string dateText(std::chrono::sys_seconds t);

// "Хугацаа дууссан: <date>", "<date> хүртэл хүчинтэй", "Өнөөдөр дуусна: <date>" or
// "<n> хоногийн дараа дуусна: <date>".
std::string expiryText(std::chrono::sys_seconds end, std::chrono::sys_seconds now);

// Calendar days from the local date of a to the local date of b (negative when b is earlier).
long long calendarDaysBetween(std::chrono::sys_seconds a, std::chrono::sys_seconds b);

// "Surname Givenname" trimmed; else the common name; else the record's Name.
std::string holderName(const CertRes& record);

}  // namespace tavro::cert
