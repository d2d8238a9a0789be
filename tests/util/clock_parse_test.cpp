/*
 * Tests util::parse_rfc3339, which turns RFC 3339 text into a SysTime or an error text. It also
 * tests util::parse_instant and util::utc_instant_text, which cover the years 0001 to 9999 that a
 * SysTime cannot hold. The cases trace text to instant: an offset is subtracted to reach UTC, a
 * fraction is scaled to the clock's tick, and malformed or out-of-range text must give an error
 * instead of a value. Round trips through util::rfc3339_utc and util::to_instant tie the writer to
 * both readers, and saturating_difference is checked to clamp at the limits of nanoseconds.
 */
#include <gtest/gtest.h>

#include "util/clock.h"

namespace {

using namespace std::chrono;

TEST(ParseRfc3339, ReadsOffsetsAndFractions) {
  // Every case in the table must land on this UTC instant, so each offset form is shifted back to
  // it; for example, 10:30:12+01:00 minus one hour is 09:30:12Z, and 05:00:12-04:30 plus 4h30 is
  // 09:30:12Z.
  const util::SysTime base = sys_days{2025y / March / 1} + 9h + 30min + 12s;
  struct Case {
    const char* text;
    // The last case gives 1ns in SysTime's own tick through duration_cast, so the expected value
    // matches whatever precision the type keeps.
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
    // ASSERT rather than EXPECT, because the next line dereferences the result and must never
    // touch an error.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.instant) << c.text;
  }
}

TEST(ParseRfc3339, RefusesTextsWithoutAFullDateTimeAndOffset) {
  // Each text lacks a required piece or breaks a range: no time, no offset, no seconds, day 30 of
  // February, hour 24, a dot with no digits, trailing text, an offset without its colon, or no
  // date at all.
  for (const char* text : {"", "2025-03-01", "2025-03-01T09:30:12", "2025-03-01T09:30+00:00", "2025-02-30T00:00:00Z",
                           "2025-03-01T24:00:00Z", "2025-03-01T09:30:12.Z", "2025-03-01T09:30:12Z trailing",
                           "2025-03-01T09:30:12+0100", "soon"}) {
    // Only failure is checked here; the error text of each rejection is not compared.
    EXPECT_FALSE(util::parse_rfc3339(text)) << text;
  }
}

TEST(ParseRfc3339, ReadsWhatTheWriterWrites) {
  const util::SysTime t = sys_days{2026y / December / 13} + 23h + 59min + 59s + 120ms;
  // The writer's output, including the 120ms fraction, must parse back to the very same instant.
  EXPECT_EQ(util::parse_rfc3339(util::rfc3339_utc(t)), t);
}

// Every year from 0001 to 9999, in UTC text that sorts as the instants do; a nanosecond count
// since 1970 would end in 2262.
TEST(ParseInstant, ReadsEveryYearFrom0001To9999) {
  struct Case {
    const char* text;
    // The canonical UTC text always has nine fraction digits and a Z. An offset can push the
    // result into year 0000 even though year 0000 itself is refused as input. For example,
    // 2024-02-29T23:59:59.999999999-23:59 plus 23h59m gives 2024-03-01T23:58:59.999999999Z.
    const char* utc;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000000Z"},
      {"0001-01-01T00:30:00+01:00", "0000-12-31T23:30:00.000000000Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500000000Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000000Z"},
      {"1970-01-01T01:00:00+01:00", "1970-01-01T00:00:00.000000000Z"},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808Z"},
      {"2263-01-01T00:00:00Z", "2263-01-01T00:00:00.000000000Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000000000Z"},
      {"9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59.000000000Z"},
      {"9999-12-31t18:59:59-05:00", "9999-12-31T23:59:59.000000000Z"},
      {"9999-12-31T23:59:59-05:00", "9999-12-31T23:59:59.999999999Z"},  // past 9999: its last instant
      {"2025-03-01 09:30:12.1+00:00", "2025-03-01T09:30:12.100000000Z"},
      {"2025-03-01T09:30:12.12Z", "2025-03-01T09:30:12.120000000Z"},
      {"2025-03-01T09:30:12.123Z", "2025-03-01T09:30:12.123000000Z"},
      {"2025-03-01T09:30:12.1234Z", "2025-03-01T09:30:12.123400000Z"},
      {"2025-03-01T09:30:12.12345Z", "2025-03-01T09:30:12.123450000Z"},
      {"2025-03-01T09:30:12.123456Z", "2025-03-01T09:30:12.123456000Z"},
      {"2025-03-01T09:30:12.1234567Z", "2025-03-01T09:30:12.123456700Z"},
      {"2025-03-01T09:30:12.12345678Z", "2025-03-01T09:30:12.123456780Z"},
      {"2025-03-01T09:30:12.123456789Z", "2025-03-01T09:30:12.123456789Z"},
      {"2025-03-01T09:30:12.1234567891Z", "2025-03-01T09:30:12.123456789Z"},  // beyond 9 digits: cut
      {"2024-02-29T23:59:59.999999999-23:59", "2024-03-01T23:58:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::utc_instant_text(c.text), c.utc) << c.text;
    // Asserted so that the unchecked dereference in the at helper below is never reached for a
    // text the loop found unreadable.
    ASSERT_TRUE(util::parse_instant(c.text)) << c.text;
  }
  // at dereferences without a check, so it is only given texts that are expected to parse.
  const auto at = [](const char* text) { return *util::parse_instant(text); };
  EXPECT_LT(at("0001-01-01T00:00:00Z"), at("1970-01-01T00:00:00Z"));
  // The pair straddles the last nanosecond that a signed 64-bit count since 1970 reaches, and the
  // later one must still compare greater.
  EXPECT_LT(at("2262-04-11T23:47:16.854775807Z"), at("2262-04-11T23:47:16.854775808Z"));
  EXPECT_LT(at("2263-01-01T00:00:00Z"), at("9999-12-31T23:59:59Z"));
  // The same instant written with and without an offset compares equal, so the offset is folded
  // into the instant.
  EXPECT_EQ(at("9999-12-31T23:59:59+00:00"), at("9999-12-31T18:59:59-05:00"));

  // Refused texts: no offset, year 0000, a five-digit year, day 32, and second 60.
  for (const char* text : {"9999-12-31T23:59:59", "0000-01-01T00:00:00Z", "10000-01-01T00:00:00Z",
                           "9999-12-32T00:00:00Z", "9999-12-31T23:59:60Z"}) {
    EXPECT_FALSE(util::parse_instant(text)) << text;
    EXPECT_EQ(util::utc_instant_text(text), std::nullopt) << text;
  }
  // A SysTime holds 1678 to 2261 only: outside, an error instead of a wrapped count.
  EXPECT_TRUE(util::parse_rfc3339("2261-12-31T23:59:59Z"));
  // parse_instant accepted 2263 above, but parse_rfc3339 must return exactly this error text, as
  // it must for 9999 and for 1600.
  EXPECT_EQ(util::parse_rfc3339("2263-01-01T00:00:00Z"), std::unexpected(std::string("input is out of range")));
  EXPECT_EQ(util::parse_rfc3339("9999-12-31T23:59:59Z"), std::unexpected(std::string("input is out of range")));
  EXPECT_EQ(util::parse_rfc3339("1600-01-01T00:00:00Z"), std::unexpected(std::string("input is out of range")));
}

TEST(ParseInstant, DifferencesAreHeldAtTheLimitsOfANanosecondCount) {
  const auto at = [](const char* text) { return *util::parse_instant(text); };
  // Instants too far apart for a nanosecond count clamp to max or min instead of overflowing.
  EXPECT_EQ(util::saturating_difference(at("9999-12-31T23:59:59Z"), at("2025-01-01T00:00:00Z")), nanoseconds::max());
  EXPECT_EQ(util::saturating_difference(at("0001-01-01T00:00:00Z"), at("2025-01-01T00:00:00Z")), nanoseconds::min());
  // Close instants give the exact signed gap: 1.25s minus 0.5s is 750ms, and the reverse is
  // -750ms.
  EXPECT_EQ(util::saturating_difference(at("2025-01-01T00:00:01.25Z"), at("2025-01-01T00:00:00.5Z")), 750ms);
  EXPECT_EQ(util::saturating_difference(at("2025-01-01T00:00:00.5Z"), at("2025-01-01T00:00:01.25Z")), -750ms);
  const util::SysTime t = sys_days{2026y / December / 13} + 23h + 59min + 59s + 120ms;
  EXPECT_EQ(util::to_instant(t), at("2026-12-13T23:59:59.12Z"));
  // SysTime{} is the 1970 epoch, so minus 500ms gives 1969-12-31T23:59:59.5Z; a negative count
  // converts as well.
  EXPECT_EQ(util::to_instant(util::SysTime{} - 500ms), at("1969-12-31T23:59:59.5Z"));
}

}  // namespace
