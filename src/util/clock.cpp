/*
 * Parses RFC 3339 texts into an Instant of whole seconds and nanoseconds, then turns that into a
 * SysTime or a fixed-width UTC text; rfc3339_utc writes a SysTime back out through the local-time
 * formatter with a zero offset. A small cursor reads the characters: each read either takes what
 * it expects or reports failure, and parse_instant turns each failure into an error text. Range
 * checks run only after the whole text has been read, so a syntax fault is reported before a range
 * fault. saturating_difference subtracts two Instants and clamps instead of overflowing.
 */
#include "util/clock.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "util/local_time.h"

namespace util {

std::string rfc3339_utc(SysTime t) { return rfc3339(LocalDateTime{t, std::chrono::seconds{0}}); }

namespace {

// A cursor over the text; each read either takes what it wants or reports the fault.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  // Reads exactly count decimal digits; on failure pos may already have moved past some of them,
  // which does no harm because each caller here then returns an error.
  bool digits(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
      out = out * 10 + (text[pos++] - '0');
    }
    return true;
  }
  bool take(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool take_any(std::string_view set) {
    if (pos < text.size() && set.find(text[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  }
};

}  // namespace

Instant to_instant(SysTime t) {
  using namespace std::chrono;
  // floor rounds toward negative infinity, so a time before the epoch keeps nanos non-negative:
  // -0.25 s becomes seconds -1 and nanos 750000000.
  const auto whole = floor<seconds>(t);
  return Instant{whole.time_since_epoch().count(), static_cast<std::int32_t>(duration_cast<nanoseconds>(t - whole).count())};
}

std::chrono::nanoseconds saturating_difference(Instant later, Instant earlier) {
  using std::chrono::nanoseconds;
  // Seconds beyond this make any nanosecond count overflow; the check keeps the product in range.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  const std::int64_t secs = later.seconds - earlier.seconds;  // both within years 0000..10000
  // Within kLimit, secs times 1e9 plus a nanos difference of at most 999999999 either way stays
  // inside int64, because kLimit leaves one spare second.
  if (secs > kLimit) return nanoseconds::max();
  if (secs < -kLimit) return nanoseconds::min();
  return nanoseconds{secs * 1'000'000'000 + (later.nanos - earlier.nanos)};
}

std::expected<Instant, std::string> parse_instant(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!c.digits(4, y) || !c.take('-') || !c.digits(2, mo) || !c.take('-') || !c.digits(2, d))
    return std::unexpected("input contains invalid characters: bad date");
  if (!c.take_any("Tt ")) return std::unexpected("input contains invalid characters: no time after the date");
  if (!c.digits(2, h) || !c.take(':') || !c.digits(2, mi) || !c.take(':') || !c.digits(2, s))
    return std::unexpected("input contains invalid characters: bad time");
  std::int32_t nanos = 0;
  if (c.take('.')) {
    int count = 0;
    // Every fraction digit is consumed but only the first nine go into nanos, so further digits
    // are cut, not rounded.
    while (c.pos < text.size() && text[c.pos] >= '0' && text[c.pos] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text[c.pos] - '0');
      ++count;
      ++c.pos;
    }
    if (count == 0) return std::unexpected("input contains invalid characters: empty fraction");
    // Scales a short fraction up to nanoseconds: ".5" reads 5, then becomes 500000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (c.take_any("Zz")) {
  } else if (c.pos < text.size() && (text[c.pos] == '+' || text[c.pos] == '-')) {
    const bool negative = text[c.pos++] == '-';
    int oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om) || oh > 23 || om > 59)
      return std::unexpected("input contains invalid characters: bad offset");
    // The offset is subtracted later, so "+01:00" gives 60 minutes and turns 10:00 local into
    // 09:00 UTC.
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::unexpected("premature end of input: no offset");
  }
  if (c.pos != text.size()) return std::unexpected("trailing input");

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as February 30; y < 1 rejects year 0000, which four digits allow; s >
  // 59 rejects a leap second 60.
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || s > 59) return std::unexpected("input is out of range");
  // Days in 32 bits and seconds in 64: no count of this reaches its type's limit for any year.
  const std::int64_t day_number = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t secs = day_number * 86'400 + h * 3'600 + mi * 60 + s - std::int64_t{offset_minutes} * 60;
  return Instant{secs, nanos};
}

std::expected<SysTime, std::string> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  auto at = parse_instant(text);
  if (!at) return std::unexpected(at.error());
  // The one-second margin on each side keeps the whole seconds plus up to 999999999 nanoseconds
  // inside SysTime's range.
  constexpr auto kMin = floor<seconds>(SysTime::min()).time_since_epoch().count() + 1;
  constexpr auto kMax = floor<seconds>(SysTime::max()).time_since_epoch().count() - 1;
  if (at->seconds < kMin || at->seconds > kMax) return std::unexpected("input is out of range");
  return SysTime{duration_cast<SysTime::duration>(seconds{at->seconds}) +
                 duration_cast<SysTime::duration>(nanoseconds{at->nanos})};
}

std::optional<std::string> utc_instant_text(std::string_view text) {
  using namespace std::chrono;
  auto at = parse_instant(text);
  if (!at) return std::nullopt;
  // 10000-01-01T00:00:00Z: only a negative offset on the last day of 9999 gets there.
  constexpr std::int64_t kEnd = 253'402'300'800;
  if (at->seconds >= kEnd) at = Instant{kEnd - 1, 999'999'999};
  // Floor division, so a time before 1970 lands on the earlier day with a non-negative time of
  // day: seconds -1 gives day -1 and in_day 86399.
  const std::int64_t day_number = at->seconds >= 0 ? at->seconds / 86'400 : -((-at->seconds + 86'399) / 86'400);
  const std::int64_t in_day = at->seconds - day_number * 86'400;
  const year_month_day ymd{sys_days{days{day_number}}};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 3'600,
                     (in_day % 3'600) / 60, in_day % 60, at->nanos);
}

}  // namespace util
