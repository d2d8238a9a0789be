/*
 * Tests util::to_local, util::rfc3339 and util::local_at against real zone rules, with the zone
 * chosen through ScopedTz. to_local turns a SysTime into a local value whose rfc3339 text carries
 * the zone's offset and the shortest fitting fraction. local_at goes the other way, from a date
 * and a minute of the day, and refuses minutes that a clock change skips or repeats.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "support/scoped_tz.h"
#include "util/local_time.h"

using namespace std::chrono;
using testing_support::ScopedTz;

namespace {

util::SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  // Builds an instant from civil UTC fields, with seconds defaulting to 0.
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace

TEST(LocalTime, Rfc3339Forms) {
  ScopedTz tz("Europe/Berlin");
  struct Case {
    util::SysTime t;
    const char* text;
  } cases[] = {
      {utc(2025, 1, 6, 16, 30), "2025-01-06T17:30:00+01:00"},
      {utc(2025, 7, 7, 7, 0), "2025-07-07T09:00:00+02:00"},
      {utc(2025, 1, 6, 16, 30) + milliseconds{250}, "2025-01-06T17:30:00.250+01:00"},
      {utc(2025, 1, 6, 16, 30) + microseconds{1}, "2025-01-06T17:30:00.000001+01:00"},
      {utc(2025, 1, 6, 16, 30) + nanoseconds{5}, "2025-01-06T17:30:00.000000005+01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::rfc3339(util::to_local(c.t)), c.text);

  ScopedTz ny("America/New_York");
  EXPECT_EQ(util::rfc3339(util::to_local(utc(2025, 1, 6, 16, 30))), "2025-01-06T11:30:00-05:00");
  ScopedTz ist("Asia/Kolkata");
  // A half-hour offset is written as +05:30.
  EXPECT_EQ(util::rfc3339(util::to_local(utc(2025, 1, 6, 16, 30))), "2025-01-06T22:00:00+05:30");
}

TEST(LocalTime, WeekdayAndMinuteFollowTheLocalClock) {
  ScopedTz tz("Europe/Berlin");
  // Sunday 23:30 UTC is Monday 00:30 in Berlin.
  auto l = util::to_local(utc(2025, 1, 5, 23, 30, 59));
  // Index 0 is Monday here. Seconds are dropped from the minute of the day, so 00:30:59 gives 30.
  EXPECT_EQ(l.weekday_index(), 0u);
  EXPECT_EQ(l.minute_of_day(), 30u);
  EXPECT_EQ(l.date(), year{2025} / 1 / 6);
}

TEST(LocalTime, LocalAtExistsExactlyOnce) {
  ScopedTz tz("Europe/Berlin");
  // 2025-03-30: 02:00-03:00 does not exist; 2025-10-26: 02:00-03:00 occurs twice.
  EXPECT_FALSE(util::local_at(year{2025} / 3 / 30, 2 * 60 + 30));
  EXPECT_FALSE(util::local_at(year{2025} / 10 / 26, 2 * 60 + 30));
  // 1440 is one past the last minute of a day, so it is refused.
  EXPECT_FALSE(util::local_at(year{2025} / 1 / 6, 1440));

  auto before_gap = util::local_at(year{2025} / 3 / 30, 1 * 60 + 59);
  ASSERT_TRUE(before_gap);
  EXPECT_EQ(util::rfc3339(*before_gap), "2025-03-30T01:59:00+01:00");
  auto after_gap = util::local_at(year{2025} / 3 / 30, 3 * 60);
  ASSERT_TRUE(after_gap);
  // 03:00 just after the gap is 01:00 UTC at +02:00.
  EXPECT_EQ(after_gap->instant, utc(2025, 3, 30, 1, 0));
  EXPECT_EQ(util::rfc3339(*after_gap), "2025-03-30T03:00:00+02:00");
  auto late = util::local_at(year{2025} / 10 / 26, 23 * 60 + 59);
  ASSERT_TRUE(late);
  // Later on the fall-back day, the offset is back at +01:00.
  EXPECT_EQ(util::rfc3339(*late), "2025-10-26T23:59:00+01:00");
}
