#include <gtest/gtest.h>

#include "util/clock.h"

namespace {

using namespace std::chrono;

TEST(ParseRfc3339, ReadsOffsetsAndFractions) {
  const util::SysTime base = sys_days{2025y / March / 1} + 9h + 30min + 12s;
  struct Case {
    const char* text;
    util::SysTime instant;
  } cases[] = {
      {"2025-03-01T09:30:12+00:00", base},
      {"2025-03-01T09:30:12Z", base},
      {"2025-03-01t09:30:12z", base},
      {"2025-03-01 10:30:12+01:00", base},
      {"2025-03-01T05:00:12-04:30", base},
      {"2025-03-01T09:30:12.345+00:00", base + 345ms},
      {"2025-03-01T09:30:12.000000001Z", base + duration_cast<util::SysTime::duration>(1ns)},
  };
  for (const auto& c : cases) {
    auto parsed = util::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.instant) << c.text;
  }
}

TEST(ParseRfc3339, RefusesTextsWithoutAFullDateTimeAndOffset) {
  for (const char* text : {"", "2025-03-01", "2025-03-01T09:30:12", "2025-03-01T09:30+00:00", "2025-02-30T00:00:00Z",
                           "2025-03-01T24:00:00Z", "2025-03-01T09:30:12.Z", "2025-03-01T09:30:12Z trailing",
                           "2025-03-01T09:30:12+0100", "soon"}) {
    EXPECT_FALSE(util::parse_rfc3339(text)) << text;
  }
}

TEST(ParseRfc3339, ReadsWhatTheWriterWrites) {
  const util::SysTime t = sys_days{2026y / December / 13} + 23h + 59min + 59s + 120ms;
  EXPECT_EQ(util::parse_rfc3339(util::rfc3339_utc(t)), t);
}

}  // namespace
