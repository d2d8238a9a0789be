#pragma once
// The wall clock as an injectable function, and the UTC time text the mirror compares with.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using SysTime = std::chrono::system_clock::time_point;

// Injectable "now".
using Clock = std::function<SysTime()>;
inline Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// RFC 3339 in UTC with the offset written "+00:00": "2024-03-01T08:15:00+00:00"; a fraction
// only when the sub-second part is not zero, in 3, 6 or 9 digits, the fewest that show it exactly.
std::string rfc3339_utc(SysTime t);

// An instant as whole seconds since 1970-01-01T00:00:00Z and the nanoseconds within that second.
// It holds every time of the years 0001 to 9999, which SysTime's 64-bit nanosecond count does not
// (it ends in 2262).
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0 to 999'999'999
  auto operator<=>(const Instant&) const = default;
};
Instant to_instant(SysTime t);

// later - earlier, held at the limits of a nanosecond count instead of wrapping.
std::chrono::nanoseconds saturating_difference(Instant later, Instant earlier);

// Reads an RFC 3339 date and time with its offset: "2025-03-01T09:30:12.345+01:00" or "...Z"
// ("t", "z" and a blank between date and time accepted too; up to 9 fraction digits, more are
// cut), years 0001 to 9999. The instant, or a text naming what is wrong.
std::expected<Instant, std::string> parse_instant(std::string_view text);

// The same as a SysTime; a time outside SysTime's years (1678 to 2261) is "input is out of range".
std::expected<SysTime, std::string> parse_rfc3339(std::string_view text);

// The instant an RFC 3339 text names, written in UTC with nine fraction digits and "Z"
// ("2025-03-01T10:00:00.000000000Z"): texts of this form sort as their instants do, whatever
// offset or fraction they were given in. An instant that an offset moves past the end of 9999
// is written as that year's last nanosecond, so the text keeps its four-digit year and its order.
// None when the text does not parse.
std::optional<std::string> utc_instant_text(std::string_view text);

}  // namespace util
