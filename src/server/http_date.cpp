/*
 * Formats and parses IMF-fixdate HTTP dates with fixed English day and month names, so the process
 * locale never enters. Formatting splits the time into UTC fields with gmtime_r; parsing checks
 * the fixed punctuation, reads each number with from_chars and rebuilds the time with timegm.
 */
#include "server/http_date.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace server {

namespace {

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The whole text must read as one number: an empty text or any character left over gives none.
std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string format_http_date(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  std::tm tm{};
  auto day = number(text.substr(5, 2));
  auto year = number(text.substr(12, 4));
  auto hour = number(text.substr(17, 2));
  auto minute = number(text.substr(20, 2));
  auto second = number(text.substr(23, 2));
  // Month stays -1 unless the three letters match a name exactly, case included; "Nov" gives 10.
  int month = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == text.substr(8, 3)) month = static_cast<int>(i);
  if (!day || !year || !hour || !minute || !second || month < 0) return std::nullopt;
  // A second of 60 admits a leap second; the day is checked only against 31, not against its
  // month.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  tm.tm_mday = *day;
  tm.tm_mon = month;
  tm.tm_year = *year - 1900;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // The day name in the first three characters is never read, so any letters there are accepted.
  return timegm(&tm);
}

}  // namespace server
