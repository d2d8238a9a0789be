/*
 * Checks a stored timestamp character by character, builds a UTC time from it with std::chrono,
 * and prints that time in the fixed-width HTTP date form through one shared formatter. The same
 * formatter prints the clock's current time. A separate helper percent-encodes a text byte by byte
 * for use as a URL query value.
 */
#include "sync/http_date.h"

#include <array>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

namespace content_sync {

namespace {

constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // An empty part counts as not digits, so a lone "." after the seconds is rejected.
  return !s.empty();
}

int number(std::string_view s) {
  int v = 0;
  // Callers pass only strings already checked by digits and at most four characters long, so the
  // value fits in an int.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string format_http(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  // c_encoding gives 0 for Sunday, which matches the order of kDays.
  const weekday wd{day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

}  // namespace

std::optional<std::string> http_date_from_modified_on(std::string_view s) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS, then optionally "." and fraction digits; nothing else.
  if (s.size() < 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const std::string_view y = s.substr(0, 4), mo = s.substr(5, 2), d = s.substr(8, 2), h = s.substr(11, 2),
                         mi = s.substr(14, 2), se = s.substr(17, 2);
  for (auto part : {y, mo, d, h, mi, se})
    if (!digits(part)) return std::nullopt;
  if (s.size() > 19) {
    if (s[19] != '.' || !digits(s.substr(20))) return std::nullopt;
  }
  const year_month_day ymd{year{number(y)}, month{static_cast<unsigned>(number(mo))},
                           day{static_cast<unsigned>(number(d))}};
  // ok() rejects days beyond the month's end, so 2023-02-29 gives none; hours, minutes and seconds
  // are range-checked by hand.
  if (!ymd.ok() || number(h) > 23 || number(mi) > 59 || number(se) > 59) return std::nullopt;
  const sys_seconds t = sys_days{ymd} + hours{number(h)} + minutes{number(mi)} + seconds{number(se)};
  return format_http(t);
}

std::string http_date_now(const util::Clock& clock) {
  // Sub-second parts are floored away before formatting.
  return format_http(std::chrono::floor<std::chrono::seconds>(clock()));
}

std::string encode_query_value(std::string_view text) {
  std::string out;
  // In the worst case every byte becomes three characters.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace content_sync
