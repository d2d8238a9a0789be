#include "util/clock.h"

#include <cstdint>

#include <fmt/format.h>

#include "util/local_time.h"

namespace util {

std::string rfc3339_utc(SysTime t) { return rfc3339(LocalDateTime{t, std::chrono::seconds{0}}); }

namespace {

// A cursor over the text; each read either takes what it wants or reports the fault.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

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

std::expected<SysTime, std::string> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!c.digits(4, y) || !c.take('-') || !c.digits(2, mo) || !c.take('-') || !c.digits(2, d))
    return std::unexpected("input contains invalid characters: bad date");
  if (!c.take_any("Tt ")) return std::unexpected("input contains invalid characters: no time after the date");
  if (!c.digits(2, h) || !c.take(':') || !c.digits(2, mi) || !c.take(':') || !c.digits(2, s))
    return std::unexpected("input contains invalid characters: bad time");
  std::int64_t nanos = 0;
  if (c.take('.')) {
    int count = 0;
    while (c.pos < text.size() && text[c.pos] >= '0' && text[c.pos] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text[c.pos] - '0');
      ++count;
      ++c.pos;
    }
    if (count == 0) return std::unexpected("input contains invalid characters: empty fraction");
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (c.take_any("Zz")) {
  } else if (c.pos < text.size() && (text[c.pos] == '+' || text[c.pos] == '-')) {
    const bool negative = text[c.pos++] == '-';
    int oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om) || oh > 23 || om > 59)
      return std::unexpected("input contains invalid characters: bad offset");
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::unexpected("premature end of input: no offset");
  }
  if (c.pos != text.size()) return std::unexpected("trailing input");

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::unexpected("input is out of range");
  const auto instant = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - minutes{offset_minutes};
  return time_point_cast<SysTime::duration>(instant) + duration_cast<SysTime::duration>(nanoseconds{nanos});
}

std::optional<std::string> utc_instant_text(std::string_view text) {
  using namespace std::chrono;
  auto at = parse_rfc3339(text);
  if (!at) return std::nullopt;
  const auto day = floor<days>(*at);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> time{duration_cast<nanoseconds>(*at - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

}  // namespace util
