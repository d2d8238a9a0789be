#pragma once
// A small cron engine: expressions with seconds first and an optional year, evaluated in UTC,
// and a scheduler whose jobs call a plain callback at every matching instant for the life of
// the process (the tasks keep running after the caller drops its handle).
//
// Dialect: "second minute hour day-of-month month day-of-week [year]"; per field "*", a value,
// "a-b", lists with ",", steps "*/n", "a-b/n", "a/n"; "?" means "*" in the day fields; month
// and weekday names (JAN, MON) in any case; weekday 0 and 7 are Sunday; "@yearly",
// "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly". With both day fields
// restricted a day matches when either does; with one of them "*" or "?" only the other counts.

#include <bitset>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/runtime.h"
#include "util/clock.h"

namespace services::cron {

// The engine's failures; their texts are what callers log.
enum class Error { CantInit, ParseSchedule, CantAdd, StartScheduler };
std::string_view error_text(Error error);  // "CantInit", "ParseSchedule", "CantAdd", "StartScheduler"

// The fields of text: maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> split_fields(std::string_view text);

struct Schedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;      // 1-31
  std::bitset<13> months;    // 1-12
  std::bitset<7> weekdays;   // 0 = Sunday
  std::optional<std::bitset<130>> years;  // 1970-2099; none: every year
  bool any_day = true;       // day of month was "*" or "?"
  bool any_weekday = true;   // day of week was "*" or "?"
};

inline constexpr int kFirstYear = 1970;
inline constexpr int kLastYear = 2099;

// The schedule of an expression, or why it cannot be read ("field 3 (hour): 24 out of 0-23").
std::expected<Schedule, std::string> parse_schedule(std::string_view expression);

// The first matching UTC instant strictly after `after` (its sub-second part counts), or none
// when no instant is left (31 February, a past year). The search is bounded.
std::optional<util::SysTime> next_after(const Schedule& schedule, util::SysTime after);
// The same from the text; the parse failure as "ParseSchedule".
std::expected<std::optional<util::SysTime>, Error> next_after(std::string_view expression, util::SysTime after);

// How a scheduler waits: the wall clock it reads and the pause it sleeps with.
struct Timing {
  util::Clock clock = util::system_clock();
  shell::SleepFn sleep = shell::real_sleep();
  // The longest single pause, so a clock step is noticed; also how late an instant may be
  // caught: one missed by more is skipped.
  std::chrono::seconds slice{60};
};

// A schedule and what to call; the callback runs on the runtime and must not block forever
// unless it ends the process.
class Job {
 public:
  static std::expected<Job, Error> build(std::string_view expression, std::function<void()> callback);
  const Schedule& schedule() const { return schedule_; }
  // No instant before t fires; the first matching one at or after it does.
  void hold_until(util::SysTime t) { not_before_ = t; }

 private:
  Job(Schedule schedule, std::function<void()> callback) : schedule_(std::move(schedule)), callback_(std::move(callback)) {}
  friend class Scheduler;
  Schedule schedule_;
  std::function<void()> callback_;
  util::SysTime not_before_{};
};

// How many times a schedule fires within one hour in which it fires at all.
std::size_t firings_per_hour(const Schedule& schedule);

class Scheduler {
 public:
  // Fails with CantInit when the runtime is stopped.
  static shell::Task<std::expected<Scheduler, Error>> create(shell::Runtime& runtime, Timing timing = {});
  // Fails with CantAdd once started.
  std::expected<void, Error> add(Job job);
  // Starts one task per job. Fails with StartScheduler when already started.
  shell::Task<std::expected<void, Error>> start();

 private:
  struct State;
  explicit Scheduler(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace services::cron
