/*
 * Checks the schedule engine in two layers: pure functions that split, parse and step cron
 * expressions (six fields, an optional seventh year field, and @ shorthands), and a Runner fixture
 * that drives a live scheduler on a runtime with a manual wall clock and a manual sleeper. start
 * builds a job, creates the scheduler, adds the job and starts it, in that order. pass then moves
 * both clocks together and blocks until the runner is asleep again, so each assertion sees the
 * state after exactly one wake. Every instant is built in UTC, so the results do not depend on the
 * host zone.
 */
#include "services/cron.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/manual_sleeper.h"
#include "support/run_task.h"
#include "support/scoped_tz.h"

using namespace std::chrono;
using namespace std::chrono_literals;
namespace cron = services::cron;

namespace {

// Builds an instant from calendar fields counted in UTC through sys_days, so it never consults the
// process time zone; hours through milliseconds default to zero.
util::SysTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return util::SysTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

TEST(Cron, ErrorTexts) {
  EXPECT_EQ(cron::error_text(cron::Error::CantInit), "CantInit");
  EXPECT_EQ(cron::error_text(cron::Error::ParseSchedule), "ParseSchedule");
  EXPECT_EQ(cron::error_text(cron::Error::CantAdd), "CantAdd");
  EXPECT_EQ(cron::error_text(cron::Error::StartScheduler), "StartScheduler");
}

TEST(Cron, FieldsSplitAtUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  // Empty and all-whitespace input give no fields at all, not one empty field.
  EXPECT_EQ(cron::split_fields(""), V{});
  EXPECT_EQ(cron::split_fields(" \t "), V{});
  EXPECT_EQ(cron::split_fields("  0\t5  *\n"), (V{"0", "5", "*"}));
  // No-break space and ideographic space separate; a lone stray byte does not.
  EXPECT_EQ(cron::split_fields("1\u00A02\u30003"), (V{"1", "2", "3"}));
  EXPECT_EQ(cron::split_fields("a\xFF b"), (V{"a\xFF", "b"}));
}

struct NextCase {
  std::string expression;
  util::SysTime from;
  std::optional<util::SysTime> expected;
};

TEST(Cron, NextAfterIsUtcAndStrictlyLater) {
  // Whatever the local zone says: the engine's day is the UTC day.
  testing_support::ScopedTz tz("Asia/Kolkata");
  // Each case gives an expression, a start instant and the expected next fire, or nullopt for
  // never. For "0 5/20 * * * *" the minutes are 5, 25 and 45, so from 10:06 the next fire is
  // 10:25. For "0 0 1-10/3 * * *" the hours are 1, 4, 7 and 10, so from 4:30 it is 7:00. A start
  // exactly on a fire time, or a fraction of a second past it, moves on to the next day.
  const std::vector<NextCase> cases = {
      {"0 0 5 * * *", utc(2026, 3, 10, 4, 0), utc(2026, 3, 10, 5, 0)},
      {"0 0 5 * * *", utc(2026, 3, 10, 5, 0, 0), utc(2026, 3, 11, 5, 0)},
      {"0 0 5 * * *", utc(2026, 3, 10, 5, 0, 0, 300), utc(2026, 3, 11, 5, 0)},
      {"0\t0  5 * * *", utc(2026, 3, 10, 4, 0), utc(2026, 3, 10, 5, 0)},
      {"0 30 2 * * *", utc(2026, 3, 10, 3, 0), utc(2026, 3, 11, 2, 30)},
      {"0 0 5 * * * 2026", utc(2026, 12, 31, 5, 0, 0, 1), std::nullopt},
      {"0 0 0 1 1 *", utc(2026, 12, 31, 23, 59, 59, 500), utc(2027, 1, 1)},
      // lists, ranges, steps
      {"0 0 8,12,18 * * *", utc(2026, 3, 10, 12, 0), utc(2026, 3, 10, 18, 0)},
      {"0 0 9-17 * * *", utc(2026, 3, 10, 17, 30), utc(2026, 3, 11, 9, 0)},
      {"*/15 * * * * *", utc(2026, 3, 10, 10, 0, 7), utc(2026, 3, 10, 10, 0, 15)},
      {"0 5/20 * * * *", utc(2026, 3, 10, 10, 6), utc(2026, 3, 10, 10, 25)},
      {"0 0 1-10/3 * * *", utc(2026, 3, 10, 4, 30), utc(2026, 3, 10, 7, 0)},
      {"0 0 0 31 * *", utc(2026, 4, 1), utc(2026, 5, 31)},
      // names in any case, Sunday as 0 and 7
      {"0 0 0 1 jan,Mar *", utc(2026, 1, 2), utc(2026, 3, 1)},
      {"0 0 12 * * MON-fri", utc(2026, 3, 14, 10, 0), utc(2026, 3, 16, 12, 0)},
      {"0 0 0 * * 0", utc(2026, 3, 11, 12, 0), utc(2026, 3, 15)},
      {"0 0 0 * * 7", utc(2026, 3, 11, 12, 0), utc(2026, 3, 15)},
      {"0 0 0 * * sun", utc(2026, 3, 11, 12, 0), utc(2026, 3, 15)},
      // both day fields restricted: either; one of them * or ?: only the other
      {"0 0 0 13 * FRI", utc(2026, 4, 11), utc(2026, 4, 13)},
      {"0 0 0 13 * FRI", utc(2026, 3, 1), utc(2026, 3, 6)},
      {"0 0 0 13 * ?", utc(2026, 3, 1), utc(2026, 3, 13)},
      {"0 0 0 ? * FRI", utc(2026, 4, 11), utc(2026, 4, 17)},
      {"0 0 0 * * FRI", utc(2026, 4, 11), utc(2026, 4, 17)},
      // years, leap days, never
      {"0 0 0 1 1 * 2030", utc(2026, 3, 10), utc(2030, 1, 1)},
      {"0 0 0 1 1 * 2020", utc(2026, 3, 10), std::nullopt},
      {"0 0 0 29 2 *", utc(2026, 3, 1), utc(2028, 2, 29)},
      {"0 0 0 31 2 *", utc(2026, 3, 1), std::nullopt},
      {"0 0 0 31 4,6,9,11 *", utc(2026, 3, 1), std::nullopt},
      // shorthands
      {"@hourly", utc(2026, 3, 10, 10, 20), utc(2026, 3, 10, 11, 0)},
      {"@daily", utc(2026, 3, 10, 10, 20), utc(2026, 3, 11)},
      {"@weekly", utc(2026, 3, 11), utc(2026, 3, 15)},
      {"@monthly", utc(2026, 3, 10), utc(2026, 4, 1)},
      {"@Yearly", utc(2026, 3, 10), utc(2027, 1, 1)},
  };
  // next_after yields a result holding an optional. The outer result must succeed because every
  // expression here parses; an empty inner value means the schedule can never fire again.
  for (const auto& c : cases) {
    auto next = cron::next_after(c.expression, c.from);
    ASSERT_TRUE(next) << c.expression;
    EXPECT_EQ(*next, c.expected) << c.expression << " from " << util::rfc3339_utc(c.from) << ": got "
                                 << (*next ? util::rfc3339_utc(**next) : std::string("never"));
  }
}

// Every text here must fail in parse_schedule and also in next_after, where it is reported as
// ParseSchedule rather than as a schedule that never fires. The list covers wrong field counts,
// out-of-range values, reversed ranges, zero or empty steps, malformed lists, unsupported special
// characters, signs, unknown names and trailing text after a shorthand.
TEST(Cron, RefusesWhatItCannotRead) {
  for (const char* text :
       {"", "   ", "0 5 * * *", "* * * *", "* * * * * * * *", "60 * * * * *", "* 60 * * * *", "* * 24 * * *",
        "* * * 0 * *", "* * * 32 * *", "* * * * 0 *", "* * * * 13 *", "* * * * * 8", "* * * * * * 1969",
        "* * * * * * 2100", "5-1 * * * * *", "* * * * * FRI-MON", "*/0 * * * * *", "*/ * * * * *", "1,,2 * * * * *",
        "1, * * * * *", ",1 * * * * *", "* * * L * *", "* * * 15W * *", "* * * * * 5#3", "? * * * * *",
        "* * * * FOO *", "* * * * * FRIDAY", "-1 * * * * *", "+1 * * * * *", "1-2-3 * * * * *", "99999 * * * * *",
        "@reboot", "@daily *", "0 0 5 * * * x"}) {
    EXPECT_FALSE(cron::parse_schedule(text)) << "'" << text << "'";
    auto next = cron::next_after(text, utc(2026, 1, 1));
    ASSERT_FALSE(next) << text;
    EXPECT_EQ(next.error(), cron::Error::ParseSchedule);
  }
}

// ---- the runner ----------------------------------------------------------------------------

struct Runner : ::testing::Test {
  std::shared_ptr<shell::Runtime> rt = std::make_shared<shell::Runtime>(2, 2);
  testing_support::ManualClock clock;
  testing_support::ManualSleeper sleeper;
  std::atomic<int> fired{0};
  std::vector<util::SysTime> fired_at;  // written by the runner only, read after it fired
  // Guards fired_at, which the callback writes on a runtime thread while the test body reads it.
  std::mutex mutex;

  void TearDown() override { rt->stop(); }

  // Hands the scheduler the manual clock and sleeper, so time moves only when the test moves it.
  cron::Timing timing() { return {.clock = clock.fn(), .sleep = sleeper.fn()}; }

  std::function<void()> callback() {
    // Records the wall-clock time seen at each firing. fired is atomic, so the tests can read it
    // without taking the lock.
    return [this] {
      std::lock_guard lock(mutex);
      fired_at.push_back(clock.now());
      ++fired;
    };
  }

  void start(const std::string& expression) {
    auto job = cron::Job::build(expression, callback());
    ASSERT_TRUE(job);
    // run_task runs each coroutine on rt and hands back its result, so creation and start have
    // finished before the next step runs.
    auto made = testing_support::run_task(*rt, cron::Scheduler::create(*rt, timing()));
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->add(std::move(*job)));
    ASSERT_TRUE(testing_support::run_task(*rt, made->start()));
    // The handle dies here; the job must run on.
  }

  // Moves both clocks on and waits until the runner sleeps again.
  void pass(util::SysTime to) {
    // The gap is taken before the clock is set, because clock.now() already returns the target
    // once it is set.
    const auto d = to - clock.now();
    clock.set(to);
    sleeper.advance(duration_cast<steady_clock::duration>(d));
    // Fails the test if the runner does not return to a pending sleep, which would mean it is
    // stuck or has ended.
    ASSERT_TRUE(sleeper.wait_pending(1));
  }

};

// The clock starts 90 seconds before the fire time, and the runner is expected to sleep in slices
// of at most a minute. After the slice ending at 4:59:30 nothing has fired; the wake at 5:00:00
// fires once.
TEST_F(Runner, FiresAtTheInstantInSlicesAndSkipsMissedOnes) {
  clock.set(utc(2026, 3, 10, 4, 58, 30));
  start("0 0 5 * * *");
  ASSERT_TRUE(sleeper.wait_pending(1));

  pass(utc(2026, 3, 10, 4, 59, 30));  // a one-minute slice: not yet
  EXPECT_EQ(fired, 0);
  pass(utc(2026, 3, 10, 5, 0, 0));
  EXPECT_EQ(fired, 1);

  // The machine sleeps through the next day's instant: it is skipped, not caught up.
  pass(utc(2026, 3, 11, 5, 3, 0));
  EXPECT_EQ(fired, 1);
  // A little late (within a minute) still fires.
  pass(utc(2026, 3, 12, 4, 59, 50));
  // The wall clock jumps 30 seconds past the last slice while the sleeper moves a full minute, so
  // the wake lands 20 seconds late. The recorded time is 5:00:20 rather than the scheduled
  // instant.
  clock.set(utc(2026, 3, 12, 5, 0, 20));
  sleeper.advance(1min);
  ASSERT_TRUE(sleeper.wait_pending(1));
  EXPECT_EQ(fired, 2);
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired_at, (std::vector<util::SysTime>{utc(2026, 3, 10, 5, 0), utc(2026, 3, 12, 5, 0, 20)}));
}

TEST_F(Runner, FiresOncePerSecondInstant) {
  clock.set(utc(2026, 3, 10, 10, 0, 0, 500));
  start("* * * * * *");
  ASSERT_TRUE(sleeper.wait_pending(1));
  pass(utc(2026, 3, 10, 10, 0, 1, 200));
  EXPECT_EQ(fired, 1);
  pass(utc(2026, 3, 10, 10, 0, 2));
  EXPECT_EQ(fired, 2);
}

// The engine is expected to refuse a job with an empty callback, a second start, any add after
// start, and a scheduler on a stopped runtime, each with its own error code.
TEST_F(Runner, EngineStepsFailInTheWrongOrder) {
  auto made = testing_support::run_task(*rt, cron::Scheduler::create(*rt, timing()));
  ASSERT_TRUE(made);
  auto empty = cron::Job::build("* * * * * *", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(made->add(std::move(*empty)).error(), cron::Error::CantAdd);
  ASSERT_TRUE(testing_support::run_task(*rt, made->start()));
  EXPECT_EQ(testing_support::run_task(*rt, made->start()).error(), cron::Error::StartScheduler);
  auto late = cron::Job::build("* * * * * *", callback());
  ASSERT_TRUE(late);
  EXPECT_EQ(made->add(std::move(*late)).error(), cron::Error::CantAdd);
  EXPECT_EQ(cron::Job::build("* * * *", callback()).error(), cron::Error::ParseSchedule);

  // A runtime stopped before use makes create fail with CantInit instead of returning a scheduler.
  shell::Runtime stopped(1, 1);
  stopped.stop();
  auto refused = testing_support::run_task(*rt, cron::Scheduler::create(stopped));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), cron::Error::CantInit);
}

}  // namespace
