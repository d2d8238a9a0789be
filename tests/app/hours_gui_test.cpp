// The opening-hours ticker and the override meeting on the real main loop: no deadlock, and
// one change between closed and open acted on once.

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/hours.h"
#include "support/window_shell.h"
#include "app/managed_state.h"
#include "shell/webkit_windows.h"
#include "support/fake_display_power.h"
#include "support/gui.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/manual_sleeper.h"
#include "support/scoped_tz.h"

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(HoursTicker, MeetsTheOverrideWithoutDeadlockAndActsOncePerChange) {
  testing_support::gui_init();
  testing_support::ScopedTz tz("Europe/Berlin");
  testing_support::LogCapture log;
  testing_support::ManualSleeper sleeper;
  testing_support::ManualClock clock(util::local_at(year{2025} / 1 / 6, 20 * 60).value().instant);  // a Monday
  auto power = std::make_shared<testing_support::FakeDisplayPower>();

  shell::App app(std::make_shared<shell::Runtime>(2, 4));
  app.manage<app::ActiveMonitor>();
  auto windows = shell::make_webkit_window_manager([](std::string_view) -> std::optional<shell::ServedAsset> {
    return shell::ServedAsset{"<!doctype html><html><body></body></html>", "text/html"};
  });
  ASSERT_TRUE(testing_support::start_window_shell(app, windows));
  app::Config config;
  config.off_hours_mode = app::OffHoursMode::sleep;
  config.hours[0] = app::DayHours{540, 1050};  // Monday 09:00-17:30; the clock says Monday 20:00
  app.manage<app::Config>(config);
  app.manage<app::HoursRuntime>(clock.fn(), power);

  app.runtime().spawn("hours_ticker", app::hours_ticker(app, sleeper.fn()));
  // The ticker is asleep again and n changes have been logged.
  auto ticked = [&](std::size_t n) {
    return testing_support::pump_until([&] { return sleeper.pending() == 1 && log.count("hours: ") >= n; }, 10s);
  };
  ASSERT_TRUE(ticked(1));
  EXPECT_EQ(power->take_calls(), (std::vector<std::string>{"timeout 1", "off"}));

  constexpr int kRounds = 8;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    // On the main thread, as Ctrl+Shift+W is: the next tick and the override at once.
    sleeper.advance(60s);
    app::engage_hours_override(app);
    ASSERT_TRUE(ticked(2 * round)) << log.text();
    EXPECT_EQ(log.count("hours: open (override)"), std::size_t(round));
    auto calls = power->take_calls();
    // The opening keeps the screen lit (the tick, if it came first, saw it closed still).
    EXPECT_GE(std::count(calls.begin(), calls.end(), "hold"), 1);

    // The override runs out; the next tick closes again.
    clock.advance(31min);
    sleeper.advance(60s);
    ASSERT_TRUE(ticked(2 * round + 1)) << log.text();
    EXPECT_EQ(power->take_calls(), (std::vector<std::string>{"timeout 1", "off"}));
  }
  EXPECT_EQ(log.count("window moved to monitor 0"), std::size_t(kRounds));
  EXPECT_EQ(log.count("timed out"), 0u) << log.text();
  app.runtime().stop();
}
