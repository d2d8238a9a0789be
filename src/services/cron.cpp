/*
 * Parses cron expressions into a Schedule of bitsets and finds the next matching second after a
 * given time on the UTC calendar. An expression has six or seven white-space-separated fields
 * (second, minute, hour, day of month, month, day of week, optional year) or is one @ shorthand.
 * Each field splits into comma items, and each item into a base (star, value, name or range) and
 * an optional step; every accepted value sets one bit. Job::build pairs a parsed schedule with a
 * callback, and Scheduler::add collects jobs until start, which moves them out under the mutex and
 * spawns one task per job. Each task loops on next_after, sleeping in Timing's slices and calling
 * back when an instant is reached.
 */
#include "services/cron.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "logging/log.h"

namespace services::cron {

namespace {

using namespace std::chrono;

// Logger target for every debug line written here.
constexpr std::string_view kTarget = "vorlinax_app_lib::cron";

// ---- Unicode white space ----------------------------------------------------------------------

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at text[i] and its length in bytes; an ill-formed byte reads as itself (never
// white space, as none of those is below 0x80 except ASCII).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length: below 0x80 one, 0xC0-0xDF two, 0xE0-0xEF three, 0xF0 and up
  // four, and a stray continuation byte gets 0. A single byte, a stray byte or a truncated
  // sequence advances by one.
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len <= 1 || i + len > text.size()) return {len == 1 ? b0 : 0xFFFD, 1};
  // Keeps the lead byte's payload bits, and each continuation byte adds six more. For example, C2
  // A0 gives 0x02, then (0x02 << 6) | 0x20 = 0xA0, a no-break space, which splits fields.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

// ---- fields --------------------------------------------------------------------------------

struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  int star_max;  // the top of "*" (day of week: 6, as 7 is Sunday again)
  // Only the two day fields accept "?" as a synonym of "*".
  bool day_field;
  const std::array<std::string_view, 12>* names;  // value = index + name_base
  int name_base;
};

constexpr std::array<std::string_view, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Only seven names are given; the other five entries are empty, and parse_value skips them.
constexpr std::array<std::string_view, 12> kWeekdays = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Indexed by field position: parse_schedule pairs field i with entry i, so this order is the order
// of the fields in an expression.
constexpr std::array<FieldSpec, 7> kFields = {{
    {"second", 0, 59, 59, false, nullptr, 0},
    {"minute", 0, 59, 59, false, nullptr, 0},
    {"hour", 0, 23, 23, false, nullptr, 0},
    {"day of month", 1, 31, 31, true, nullptr, 0},
    {"month", 1, 12, 12, false, &kMonths, 1},
    {"day of week", 0, 7, 6, true, &kWeekdays, 0},
    {"year", kFirstYear, kLastYear, kLastYear, false, nullptr, 0},
}};

// Bit v - rule.min is value v.
using Values = std::vector<bool>;

std::expected<int, std::string> parse_value(std::string_view text, const FieldSpec& rule) {
  if (text.empty()) return std::unexpected("empty value");
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most four digits, so the accumulation below stays small. Leading zeros are accepted, so
    // "007" reads as 7.
    if (text.size() > 4) return std::unexpected(fmt::format("{} out of {}-{}", text, rule.min, rule.max));
    int v = 0;
    for (char c : text) v = v * 10 + (c - '0');
    if (v < rule.min || v > rule.max) return std::unexpected(fmt::format("{} out of {}-{}", v, rule.min, rule.max));
    return v;
  }
  // Names are exactly three letters, compared after uppercasing the input, so "jan" gives 1 for
  // month and "sun" gives 0 for day of week.
  if (rule.names && text.size() == 3) {
    for (std::size_t i = 0; i < rule.names->size(); ++i) {
      const std::string_view name = (*rule.names)[i];
      if (name.empty()) continue;
      if (std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) == b;
          }))
        return static_cast<int>(i) + rule.name_base;
    }
  }
  return std::unexpected(fmt::format("'{}' is not a value", text));
}

std::expected<void, std::string> parse_item(std::string_view item, const FieldSpec& rule, Values& out) {
  if (item.empty()) return std::unexpected("empty list item");
  std::string_view base = item;
  int step = 1;
  bool stepped = false;
  // Only the first slash splits; a second slash stays in the step text and fails the digit check.
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    std::string_view s = item.substr(slash + 1);
    if (s.empty() || s.size() > 4 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(fmt::format("bad step '{}'", s));
    step = 0;
    for (char c : s) step = step * 10 + (c - '0');
    if (step == 0) return std::unexpected("step 0");
    stepped = true;
  }
  int lo = 0;
  int hi = 0;
  // "*" runs to star_max, not max, so day of week "*" sets 0-6 and leaves 7 unset.
  if (base == "*" || (base == "?" && rule.day_field)) {
    lo = rule.min;
    hi = rule.star_max;
  } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
    auto a = parse_value(base.substr(0, dash), rule);
    if (!a) return std::unexpected(a.error());
    auto b = parse_value(base.substr(dash + 1), rule);
    if (!b) return std::unexpected(b.error());
    if (*a > *b) return std::unexpected(fmt::format("reversed range '{}'", base));
    lo = *a;
    hi = *b;
  } else {
    auto a = parse_value(base, rule);
    if (!a) return std::unexpected(a.error());
    lo = *a;
    hi = stepped ? rule.star_max : *a;  // "a/n": from a to the top
  }
  // Counts from lo, not from the field's minimum: minute "5/15" sets 5, 20, 35, 50, and "1-10/3"
  // sets 1, 4, 7, 10. lo >= min and hi <= max keep the index in range.
  for (int v = lo; v <= hi; v += step) out[static_cast<std::size_t>(v - rule.min)] = true;
  return {};
}

std::expected<Values, std::string> parse_field(std::string_view text, const FieldSpec& rule) {
  // One flag per value of min..max. Items go into the same vector, so overlaps just set a flag
  // twice, while an empty text or a stray comma gives an empty item and an error.
  Values values(static_cast<std::size_t>(rule.max - rule.min + 1), false);
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto done = parse_item(item, rule, values); !done) return std::unexpected(done.error());
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

template <std::size_t N>
std::bitset<N> to_bits(const Values& values, int offset) {
  // Value index i becomes bit i + offset. Days and months use offset 1, so bit n is day n or month
  // n and bit 0 stays clear.
  std::bitset<N> bits;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i]) bits.set(i + static_cast<std::size_t>(offset));
  return bits;
}

std::string_view expand_shorthand(std::string_view word, bool& known) {
  // Matched case-insensitively; known reports a match, and an unknown word comes back unchanged.
  // Every expansion has six fields, so a shorthand never carries a year.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kShorthands = {{
      {"@yearly", "0 0 0 1 1 *"},
      {"@annually", "0 0 0 1 1 *"},
      {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"},
      {"@daily", "0 0 0 * * *"},
      {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  }};
  for (const auto& [name, text] : kShorthands) {
    if (name.size() == word.size() && std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      known = true;
      return text;
    }
  }
  known = false;
  return word;
}

// ---- matching ------------------------------------------------------------------------------

bool day_matches(const Schedule& s, const year_month_day& date) {
  // When both day fields are restricted, a date matches if either one does: "0 0 0 1 * MON" fires
  // on the 1st and on every Monday. An unrestricted field defers to the other.
  const bool dom = s.days[static_cast<unsigned>(date.day())];
  const bool dow = s.weekdays[weekday(sys_days(date)).c_encoding()];
  if (s.any_day && s.any_weekday) return true;
  if (s.any_day) return dow;
  if (s.any_weekday) return dom;
  return dom || dow;
}

// The first matching second of a day at or after `from` (seconds after midnight).
std::optional<seconds> first_time(const Schedule& s, int from) {
  // Only the starting hour begins at the starting minute, and only that minute at the starting
  // second. With from = 3725 the scan starts at 01:02:05, and the next hour starts again at
  // :00:00.
  const int fh = from / 3600;
  const int fm = from / 60 % 60;
  const int fs = from % 60;
  for (int h = fh; h < 24; ++h) {
    if (!s.hours[static_cast<std::size_t>(h)]) continue;
    for (int m = h == fh ? fm : 0; m < 60; ++m) {
      if (!s.minutes[static_cast<std::size_t>(m)]) continue;
      for (int sec = (h == fh && m == fm) ? fs : 0; sec < 60; ++sec)
        if (s.seconds[static_cast<std::size_t>(sec)]) return seconds(h * 3600 + m * 60 + sec);
    }
  }
  return std::nullopt;
}

// The last year a nanosecond system clock can hold whole.
constexpr int kClockLastYear = 2261;
// Any day pattern that can match at all matches within this many years (29 February: 8).
constexpr int kSearchYears = 10;

}  // namespace

std::string_view error_text(Error error) {
  switch (error) {
    case Error::CantInit: return "CantInit";
    case Error::ParseSchedule: return "ParseSchedule";
    case Error::CantAdd: return "CantAdd";
    case Error::StartScheduler: return "StartScheduler";
  }
  // Reached only for a value outside the enumerators.
  return "CantInit";
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  // Any Unicode white space separates fields, and a run of it counts once. Leading or trailing
  // space gives no empty field, and the views point into text, which must outlive them.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = decode_at(text, i);
    if (is_unicode_space(c)) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::expected<Schedule, std::string> parse_schedule(std::string_view expression) {
  std::vector<std::string_view> fields = split_fields(expression);
  // One field starting with '@' is a shorthand; its expansion is split again, with views into the
  // static table.
  if (fields.size() == 1 && fields[0].starts_with('@')) {
    bool known = false;
    std::string_view expanded = expand_shorthand(fields[0], known);
    if (!known) return std::unexpected(fmt::format("unknown shorthand '{}'", fields[0]));
    fields = split_fields(expanded);
  }
  if (fields.size() != 6 && fields.size() != 7)
    return std::unexpected(fmt::format("{} fields, expected 6 or 7", fields.size()));

  std::array<Values, 7> values;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto parsed = parse_field(fields[i], kFields[i]);
    // Fields are numbered from 1, e.g. "field 4 (day of month): 32 out of 1-31".
    if (!parsed) return std::unexpected(fmt::format("field {} ({}): {}", i + 1, kFields[i].name, parsed.error()));
    values[i] = std::move(*parsed);
  }
  Schedule s;
  s.seconds = to_bits<60>(values[0], 0);
  s.minutes = to_bits<60>(values[1], 0);
  s.hours = to_bits<24>(values[2], 0);
  s.days = to_bits<32>(values[3], 1);
  s.months = to_bits<13>(values[4], 1);
  std::bitset<8> weekdays = to_bits<8>(values[5], 0);
  for (std::size_t d = 0; d < 7; ++d) s.weekdays[d] = weekdays[d];
  // Day of week 7 folds into bit 0, so "0" and "7" both mean Sunday.
  if (weekdays[7]) s.weekdays[0] = true;
  // Set only when a year field is given.
  if (fields.size() == 7) s.years = to_bits<130>(values[6], 0);
  s.any_day = fields[3] == "*" || fields[3] == "?";
  s.any_weekday = fields[5] == "*" || fields[5] == "?";
  return s;
}

std::optional<util::SysTime> next_after(const Schedule& s, util::SysTime after) {
  // Strictly after: both 12:00:00.5 and 12:00:00 start the search at 12:00:01. Dates come from
  // sys_days, so they are UTC calendar dates.
  const sys_seconds start = floor<seconds>(after) + seconds(1);
  const sys_days start_day = floor<days>(start);
  const year_month_day ymd(start_day);
  const int start_of_day = static_cast<int>((start - start_day).count());

  const int y0 = static_cast<int>(ymd.year());
  // The window ends ten years ahead, at the clock's last whole year, or, with a year field, at
  // kLastYear. A schedule with no match inside it, such as day 30 of February, gives none.
  int last_year = std::min(y0 + kSearchYears, kClockLastYear);
  if (s.years) last_year = std::min(last_year, kLastYear);

  bool first = true;  // still on the start's date
  // Each loop's increment clears first, even after a skipped year or month, so only the start's
  // own year, month and day begin at the start's values.
  for (int y = y0; y <= last_year; ++y, first = false) {
    if (s.years && (y < kFirstYear || !(*s.years)[static_cast<std::size_t>(y - kFirstYear)])) continue;
    for (unsigned m = first ? static_cast<unsigned>(ymd.month()) : 1; m <= 12; ++m, first = false) {
      if (!s.months[m]) continue;
      const unsigned last_day = static_cast<unsigned>((year(y) / month(m) / std::chrono::last).day());
      for (unsigned d = first ? static_cast<unsigned>(ymd.day()) : 1; d <= last_day; ++d, first = false) {
        const year_month_day date{year{y}, month{m}, day{d}};
        if (!day_matches(s, date)) continue;
        // Only the start date begins at start_of_day; every later day starts at midnight.
        if (auto t = first_time(s, first ? start_of_day : 0))
          return util::SysTime(time_point_cast<util::SysTime::duration>(sys_days(date) + *t));
      }
    }
  }
  return std::nullopt;
}

std::size_t firings_per_hour(const Schedule& schedule) {
  return schedule.seconds.count() * schedule.minutes.count();
}

std::expected<std::optional<util::SysTime>, Error> next_after(std::string_view expression, util::SysTime after) {
  auto schedule = parse_schedule(expression);
  // The parse message is dropped; only the error code reaches the caller.
  if (!schedule) return std::unexpected(Error::ParseSchedule);
  return next_after(*schedule, after);
}

// ---- jobs and the scheduler ---------------------------------------------------------------------

std::expected<Job, Error> Job::build(std::string_view expression, std::function<void()> callback) {
  auto schedule = parse_schedule(expression);
  if (!schedule) {
    // The reason is logged only at debug level; the caller gets only ParseSchedule.
    logging::get(kTarget)->debug("cron: cannot read '{}': {}", expression, schedule.error());
    return std::unexpected(Error::ParseSchedule);
  }
  return Job(std::move(*schedule), std::move(callback));
}

struct Scheduler::State {
  // Not owned; create stores the runtime it was given.
  shell::Runtime* runtime = nullptr;
  Timing timing;
  std::mutex mutex;  // guards jobs and started
  std::vector<Job> jobs;
  bool started = false;
};

namespace {

// Waits for each next instant in slices and calls back; an instant missed by more than a
// slice (suspend, clock step) is skipped rather than caught up.
shell::Task<void> run_job(Timing timing, Schedule schedule, std::function<void()> callback, util::SysTime not_before) {
  auto log = logging::get(kTarget);
  // next_after is strict: one tick earlier lets an instant exactly at not_before count.
  std::optional<util::SysTime> next =
      next_after(schedule, std::max(timing.clock(), not_before - util::SysTime::duration(1)));
  while (next) {
    const util::SysTime now = timing.clock();
    if (now < *next) {
      // Sleeps at most one slice and then reads the clock again, so a wall-clock step or a suspend
      // is noticed within a slice.
      const auto wait = std::min<steady_clock::duration>(duration_cast<steady_clock::duration>(*next - now), timing.slice);
      auto pause = timing.sleep(wait);
      co_await std::move(pause);
      continue;
    }
    // With a 5 s slice, an instant due at 10:00:00 still fires on a wake at 10:00:03, but is
    // skipped after a wake at 10:07:00.
    if (now - *next <= timing.slice)
      callback();
    else
      log->debug("cron: skipped {} (missed by {} s)", util::rfc3339_utc(*next), duration_cast<seconds>(now - *next).count());
    // Searches from the later of now and the handled instant, so instants that passed meanwhile
    // are not run.
    next = next_after(schedule, std::max(timing.clock(), *next));
  }
  log->debug("cron: no instant left; job ends");
}

}  // namespace

shell::Task<std::expected<Scheduler, Error>> Scheduler::create(shell::Runtime& runtime, Timing timing) {
  // A stopped runtime is refused at once with CantInit.
  if (runtime.io().stopped()) co_return std::unexpected(Error::CantInit);
  auto state = std::make_shared<State>();
  state->runtime = &runtime;
  state->timing = std::move(timing);
  co_return Scheduler(std::move(state));
}

std::expected<void, Error> Scheduler::add(Job job) {
  std::lock_guard lock(state_->mutex);
  // Jobs are accepted only before start, and only with a callback set.
  if (state_->started || !job.callback_) return std::unexpected(Error::CantAdd);
  state_->jobs.push_back(std::move(job));
  return {};
}

shell::Task<std::expected<void, Error>> Scheduler::start() {
  std::vector<Job> jobs;
  bool refused = false;
  {
    std::lock_guard lock(state_->mutex);
    // The check and the switch to started happen under one lock, so of two concurrent starts only
    // one takes the jobs.
    refused = state_->started || state_->runtime->io().stopped();
    if (!refused) {
      state_->started = true;
      jobs = std::move(state_->jobs);
    }
  }
  if (refused) co_return std::unexpected(Error::StartScheduler);
  // Each task owns its copies: dropping the scheduler leaves them running.
  for (Job& job : jobs)
    state_->runtime->spawn("cron_job", run_job(state_->timing, std::move(job.schedule_), std::move(job.callback_),
                                               job.not_before_));
  // Success means only that the tasks were spawned; each one then runs until next_after finds no
  // instant left.
  co_return std::expected<void, Error>{};
}

}  // namespace services::cron
