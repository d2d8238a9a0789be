/*
 * Checks that util::rfc3339_utc writes UTC with +00:00 and a fraction of 0, 3, 6 or 9 digits, the
 * fewest that hold the nanoseconds exactly: 500ms takes 3, 1500us takes 6, and 7ns takes 9.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "util/clock.h"

using namespace std::chrono;

TEST(Rfc3339Utc, FractionOnlyWhenNeededInTheFewestDigitGroups) {
  const sys_time<nanoseconds> base = sys_days{2024y / March / 1} + 8h + 15min;
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "2024-03-01T08:15:00+00:00"},
      {500ms, "2024-03-01T08:15:00.500+00:00"},
      {1500us, "2024-03-01T08:15:00.001500+00:00"},
      {7ns, "2024-03-01T08:15:00.000000007+00:00"},
      {59s + 999999999ns, "2024-03-01T08:15:59.999999999+00:00"},
  };
  for (const auto& [offset, text] : cases) EXPECT_EQ(util::rfc3339_utc(base + offset), text);
  // A whole second before 1970 still gets no fraction.
  EXPECT_EQ(util::rfc3339_utc(sys_days{1969y / December / 31} + 23h + 59min + 59s), "1969-12-31T23:59:59+00:00");
}
