#pragma once
// Local date and time in the process's time zone (TZ), with the UTC offset in effect, and
// the RFC 3339 form of it.

#include <chrono>
#include <optional>
#include <string>

#include "util/clock.h"

namespace util {

struct LocalDateTime {
  SysTime instant;
  std::chrono::seconds offset{0};  // local = UTC + offset

  std::chrono::local_time<std::chrono::system_clock::duration> local() const {
    return std::chrono::local_time<std::chrono::system_clock::duration>{instant.time_since_epoch() + offset};
  }
  std::chrono::year_month_day date() const;
  // 0 = Monday ... 6 = Sunday.
  unsigned weekday_index() const;
  // hour * 60 + minute; seconds dropped.
  unsigned minute_of_day() const;
};

LocalDateTime to_local(SysTime t);

// The instant at which the local clock reads date at minute_of_day:00; nothing when the
// minute is above 1439 or that local time does not occur exactly once (a daylight-saving gap
// or overlap).
std::optional<LocalDateTime> local_at(std::chrono::year_month_day date, unsigned minute_of_day);

// 2025-01-06T17:30:00+01:00; fractional seconds only when not zero, in 3, 6 or 9 digits.
std::string rfc3339(const LocalDateTime& t);

}  // namespace util
