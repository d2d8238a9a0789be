#include "shell/refused_calls.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

using namespace std::chrono_literals;
using Clock = shell::RefusedCallLog::Clock;

namespace {

constexpr const char* kCause = "ipc call refused: not the player page";

}  // namespace

TEST(RefusedCallLog, TheFirstInFullThenACountAtMostOnceAMinute) {
  testing_support::LogCapture log;
  shell::RefusedCallLog refused("vorlinax_app_lib::window", "main");
  const Clock::time_point t0{};

  EXPECT_EQ(refused.refused(kCause, t0), std::nullopt);
  // The next run asks for a flush when the minute is up, once.
  EXPECT_EQ(refused.refused(kCause, t0 + 1s), t0 + 60s);
  for (int i = 0; i < 997; ++i) EXPECT_EQ(refused.refused(kCause, t0 + 2s), std::nullopt);
  refused.flush(t0 + 60s);
  refused.flush(t0 + 61s);  // nothing held: no line

  // Calls that go on past a minute write their count on the spot.
  EXPECT_EQ(refused.refused("ipc message: not a JSON object", t0 + 70s), t0 + 120s);
  EXPECT_EQ(refused.refused("ipc message: not a JSON object", t0 + 125s), std::nullopt);

  const std::string text = log.text();
  EXPECT_EQ(log.count("\n"), 3u) << text;
  EXPECT_NE(text.find("[WARN][vorlinax_app_lib::window] page call in window main refused: " + std::string(kCause)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("998 more page calls in window main refused; the last: " + std::string(kCause)), std::string::npos)
      << text;
  EXPECT_NE(text.find("2 more page calls in window main refused; the last: ipc message: not a JSON object"),
            std::string::npos)
      << text;
}
