/*
 * Converts between instants and local wall-clock time in the process's zone, asking the C library
 * for the UTC offset in effect at a given second. to_local pairs an instant with its offset.
 * local_at goes the other way and accepts only wall times that occur exactly once. rfc3339 formats
 * the local reading with its offset.
 */
#include "util/local_time.h"

#include <ctime>
#include <set>

#include <fmt/format.h>

namespace util {

namespace {

using namespace std::chrono;

// The zone's UTC offset at t (glibc's tm_gmtoff); UTC when the zone cannot say.
seconds offset_at(time_t t) {
  std::tm tm{};
  // If localtime_r fails, the offset falls back to UTC.
  if (!localtime_r(&t, &tm)) return seconds{0};
  return seconds{tm.tm_gmtoff};
}

}  // namespace

year_month_day LocalDateTime::date() const { return year_month_day{floor<days>(local())}; }

unsigned LocalDateTime::weekday_index() const {
  // iso_encoding runs from 1 (Monday) to 7 (Sunday), hence the minus one.
  return weekday{floor<days>(local())}.iso_encoding() - 1;
}

unsigned LocalDateTime::minute_of_day() const {
  auto l = local();
  return static_cast<unsigned>(duration_cast<minutes>(l - floor<days>(l)).count());
}

LocalDateTime to_local(SysTime t) {
  // The offset is looked up for the whole second containing t, while the instant keeps its full
  // precision.
  const time_t secs = system_clock::to_time_t(floor<seconds>(t));
  return LocalDateTime{t, offset_at(secs)};
}

std::optional<LocalDateTime> local_at(year_month_day date, unsigned minute_of_day) {
  if (minute_of_day > 1439 || !date.ok()) return std::nullopt;
  // The wall-clock reading taken as if it were UTC; each offset in effect around it gives a
  // candidate instant, valid when the zone has that very offset there.
  const auto wall = sys_days{date} + minutes{minute_of_day};
  const time_t wall_t = system_clock::to_time_t(wall);
  // Offsets a day either side catch a change near the wall time. The set merges equal offsets so
  // no candidate is counted twice.
  std::set<seconds> offsets = {offset_at(wall_t - 86400), offset_at(wall_t), offset_at(wall_t + 86400)};
  std::optional<LocalDateTime> found;
  int count = 0;
  for (seconds off : offsets) {
    const auto instant = wall - off;
    // Gap example: if local time jumps from 02:00 at +1h to 03:00 at +2h, then 02:30 under +1h
    // gives an instant where the offset is already +2h, and under +2h gives one still at +1h. Both
    // are rejected, so the count is 0. An overlap passes twice, so the count is 2.
    if (offset_at(system_clock::to_time_t(instant)) != off) continue;
    ++count;
    found = LocalDateTime{time_point_cast<SysTime::duration>(instant), off};
  }
  if (count != 1) return std::nullopt;
  return found;
}

std::string rfc3339(const LocalDateTime& t) {
  const auto l = t.local();
  const auto day = floor<days>(l);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(l - day)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  const long long ns = hms.subseconds().count();
  if (ns != 0) {
    // Digits follow the trailing zeros: 500000000 ns gives ".500", 120000 ns gives ".000120", and
    // 1500 ns gives ".000001500".
    if (ns % 1'000'000 == 0)
      out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1000 == 0)
      out += fmt::format(".{:06}", ns / 1000);
    else
      out += fmt::format(".{:09}", ns);
  }
  const long long off = t.offset.count();
  const long long a = off < 0 ? -off : off;
  // An offset of -12600 s gives "-03:30". Any leftover seconds are dropped.
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out;
}

}  // namespace util
