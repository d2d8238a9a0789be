/*
 * Tests the opening-hours logic in Europe/Berlin time, driven by a manual clock. evaluate_hours
 * turns the configuration, the clock and any override into a status: open or closed, a reason, the
 * mode word, today's label and the next change. apply_hours acts on that status. It drives a fake
 * display power with time-out, off, on and hold calls, re-places "main" full screen on the active
 * monitor when the status becomes open, and emits a qv:hours-state event at every call.
 * engage_hours_override opens for kHoursOverride, which the tests show is 30 minutes, after which
 * the closing applies again.
 */
#include "app/hours.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_display_power.h"
#include "support/fake_player.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/scoped_tz.h"

using namespace std::chrono;
using app::DayHours;
using app::OffHoursMode;
using testing_support::ManualClock;
using testing_support::ScopedTz;

namespace {

// A wall-clock reading in the test's zone.
util::SysTime local(int y, unsigned mo, unsigned d, unsigned h, unsigned mi) {
  // The minute of the day is h * 60 + mi, the same unit DayHours uses, so 09:00 is 540.
  auto t = util::local_at(year{y} / mo / d, h * 60 + mi);
  // A failed lookup marks the test as failed and falls back to a default instant, so the case can
  // still run.
  if (!t) ADD_FAILURE() << "no such local time";
  return t ? t->instant : util::SysTime{};
}

// 540 is 9 x 60 and 1050 is 17 x 60 + 30.
constexpr DayHours k0900_1730{540, 1050};

// Day index 0 is Monday, 5 is Saturday and 6 is Sunday, as the table's labels show; a day that is
// not listed shows as closed.
app::Config config_with(OffHoursMode mode, std::initializer_list<std::pair<unsigned, DayHours>> days) {
  app::Config c;
  c.off_hours_mode = mode;
  for (auto [day, hours] : days) c.hours[day] = hours;
  return c;
}

// Renders a missing next change as "none" so it fits the table's string column.
std::string text(const std::optional<util::LocalDateTime>& t) { return t ? util::rfc3339(*t) : "none"; }

}  // namespace

// 2025-01-06 is a Monday; 2025-03-30 and 2025-10-26 are Berlin's daylight-saving Sundays.
TEST(EvaluateHours, Table) {
  ScopedTz tz("Europe/Berlin");
  const auto mon_only = config_with(OffHoursMode::sleep, {{0, k0900_1730}});
  // On 2025-03-30 Berlin skips from 02:00 to 03:00, so Sunday's opening at minute 150 (02:30) has
  // no instant. No next change is reported, whether from Saturday evening or from Sunday 01:00. On
  // 2025-10-26 the hour from 02:00 repeats, and the case that is open at 01:30 with its close at
  // 150 likewise reports none.
  struct Case {
    const char* name;
    app::Config config;
    util::SysTime now;
    bool open;
    const char* reason;
    const char* mode;
    const char* today;
    const char* next;
  } cases[] = {
      {"no hours, black", config_with(OffHoursMode::black, {}), local(2025, 1, 6, 3, 0), true, "disabled", "off",
       "Mon closed", "none"},
      {"mode off with hours", config_with(OffHoursMode::off, {{0, k0900_1730}}), local(2025, 1, 6, 20, 0), true,
       "disabled", "off", "Mon 09:00-17:30", "none"},
      {"before opening", mon_only, local(2025, 1, 6, 8, 0), false, "closed", "sleep", "Mon 09:00-17:30",
       "2025-01-06T09:00:00+01:00"},
      {"the open minute is open", mon_only, local(2025, 1, 6, 9, 0), true, "open", "sleep", "Mon 09:00-17:30",
       "2025-01-06T17:30:00+01:00"},
      {"the close minute is closed; next Monday is found", mon_only, local(2025, 1, 6, 17, 30), false, "closed",
       "sleep", "Mon 09:00-17:30", "2025-01-13T09:00:00+01:00"},
      {"Friday evening, Monday next", mon_only, local(2025, 1, 10, 18, 0), false, "closed", "sleep", "Fri closed",
       "2025-01-13T09:00:00+01:00"},
      {"Sunday label", config_with(OffHoursMode::black, {{0, k0900_1730}}), local(2025, 1, 12, 12, 0), false,
       "closed", "black", "Sun closed", "2025-01-13T09:00:00+01:00"},
      // Saturday 23:30 plus 86,400 s is already Monday after the spring change: the next
      // opening is on Sunday's date.
      {"over the spring change", config_with(OffHoursMode::black, {{5, {540, 1020}}, {6, {600, 1080}}}),
       local(2025, 3, 29, 23, 30), false, "closed", "black", "Sat 09:00-17:00", "2025-03-30T10:00:00+02:00"},
      {"opening in the spring gap (tomorrow)", config_with(OffHoursMode::black, {{6, {150, 1080}}}),
       local(2025, 3, 29, 20, 0), false, "closed", "black", "Sat closed", "none"},
      {"opening in the spring gap (today)", config_with(OffHoursMode::black, {{6, {150, 1080}}}),
       local(2025, 3, 30, 1, 0), false, "closed", "black", "Sun 02:30-18:00", "none"},
      {"closing in the autumn overlap", config_with(OffHoursMode::black, {{6, {60, 150}}}),
       local(2025, 10, 26, 1, 30), true, "open", "black", "Sun 01:00-02:30", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(c.now);
    // A runtime built from the clock alone, with no display power, is enough for evaluation.
    app::HoursRuntime runtime(clock.fn());
    auto s = app::evaluate_hours(c.config, runtime);
    EXPECT_EQ(s.open, c.open);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.today_label, c.today);
    EXPECT_EQ(text(s.next_change), c.next);
    // No case sets an override, so its end stays empty throughout.
    EXPECT_FALSE(s.override_until);
  }
}

TEST(EvaluateHours, AnActiveOverrideOpensUntilItsEnd) {
  ScopedTz tz("Europe/Berlin");
  const auto config = config_with(OffHoursMode::black, {{0, k0900_1730}});
  // The extra 250 ms shows that the override end keeps its milliseconds in the RFC 3339 text.
  ManualClock clock(local(2025, 1, 6, 20, 0) + milliseconds{250});
  app::HoursRuntime runtime(clock.fn());
  // The override ends at 20:00:00.250 + 30 min = 20:30:00.250, and the status reports that instant
  // both as the next change and as the override end.
  runtime.set_override_until(util::to_local(clock.now() + app::kHoursOverride));

  auto s = app::evaluate_hours(config, runtime);
  EXPECT_EQ(s.to_json().dump(),
            R"({"open":true,"reason":"override","mode":"black","today_label":"Mon 09:00-17:30",)"
            R"("next_change":"2025-01-06T20:30:00.250+01:00","override_until":"2025-01-06T20:30:00.250+01:00"})");

  // Also with the hours disabled, the mode word is the configured one.
  EXPECT_EQ(app::evaluate_hours(config_with(OffHoursMode::off, {}), runtime).mode, "off");

  clock.advance(app::kHoursOverride);  // the end itself no longer counts
  // At exactly the end, the status falls back to the configured hours: closed, with next Monday's
  // opening as the next change.
  s = app::evaluate_hours(config, runtime);
  EXPECT_EQ(s.to_json().dump(),
            R"({"open":false,"reason":"closed","mode":"black","today_label":"Mon 09:00-17:30",)"
            R"("next_change":"2025-01-13T09:00:00+01:00","override_until":null})");
}

namespace {

using testing_support::FakeDisplayPower;
using testing_support::FakePlayer;
using testing_support::LogCapture;
using Calls = std::vector<std::string>;

// Two monitors side by side; the right one starts where the left one ends, at x 1920.
const shell::Monitor kLeft{"left", {0, 0}, {1920, 1080}, 1.0};
const shell::Monitor kRight{"right", {1920, 0}, {2560, 1440}, 1.0};

struct HoursPlayer : FakePlayer {
  // The dpms flag goes to the fake display power; when it is false, apply_hours makes no power
  // calls.
  HoursPlayer(app::Config config, util::SysTime now, bool dpms = true) : FakePlayer({kLeft, kRight}), clock(now) {
    power = std::make_shared<FakeDisplayPower>(dpms);
    app.manage<app::Config>(std::move(config));
    app.manage<app::HoursRuntime>(clock.fn(), power);
  }

  // Payloads of every qv:hours-state event so far, oldest first.
  std::vector<nlohmann::json> hours_states() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events())
      if (e.name == "qv:hours-state") out.push_back(e.payload);
    return out;
  }

  // "main" full-screen at the corner of monitor m.
  bool main_fullscreen_on(const shell::Monitor& m) const {
    auto s = main->state();
    // Checks full screen together with the exact corner and size, so full screen on the other
    // monitor does not pass.
    return s.fullscreen && s.position == m.position && s.size == m.size;
  }

  // How often "main" was made full-screen.
  std::size_t placements() const {
    auto calls = main->state().calls;
    // Counts the set_fullscreen(true) calls on "main"; the tests use this as the number of
    // re-placements.
    return std::count(calls.begin(), calls.end(), "set_fullscreen(true)");
  }

  ManualClock clock;
  std::shared_ptr<FakeDisplayPower> power;
};

}  // namespace

TEST(ApplyHours, ActsOnEachChangeOnceAndEmitsEveryTime) {
  ScopedTz tz("Europe/Berlin");
  LogCapture log;
  HoursPlayer p(config_with(OffHoursMode::sleep, {{0, k0900_1730}}), local(2025, 1, 6, 8, 0));
  // Index 5 with only two monitors resolves to kRight, which the 09:00 step checks.
  p.app.state<app::ActiveMonitor>().set(5);  // a monitor unplugged since: the last one is used

  struct Step {
    unsigned hour, minute;
    bool open;
    Calls display;
    bool replaced;
  } steps[] = {
      {8, 0, false, {"timeout 1", "off"}, false},  // first call: closed is a change
      {8, 30, false, {}, false},
      {9, 0, true, {"timeout 0", "on", "hold"}, true},
      {12, 0, true, {"timeout 0", "hold"}, false},  // kept lit at every evaluation
      {17, 30, false, {"timeout 1", "off"}, false},
  };
  // The expected number of states so far, one more per step.
  std::size_t n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("{:02}:{:02}", step.hour, step.minute));
    p.clock.set(local(2025, 1, 6, step.hour, step.minute));
    const auto placed = p.placements();
    app::apply_hours(p.app);
    // At 08:30 the closed status repeats and no calls are made, while at 12:00 the open status
    // repeats and time-out 0 and hold are still sent.
    EXPECT_EQ(p.power->take_calls(), step.display);
    // Only the 09:00 step, the change to open, re-places "main".
    EXPECT_EQ(p.placements() > placed, step.replaced);
    if (step.replaced) {
      EXPECT_TRUE(p.main_fullscreen_on(kRight));
    }
    auto states = p.hours_states();
    ASSERT_EQ(states.size(), ++n);  // the event goes out at every call
    EXPECT_EQ(states.back()["open"], step.open);
  }
  // Closed is logged at 08:00 and 17:30 but not at 08:30, so unlike the event, the log line
  // appears only on a change.
  EXPECT_EQ(log.count("hours: closed (closed) — today: Mon 09:00-17:30"), 2u);
  EXPECT_EQ(log.count("hours: open (open) — today: Mon 09:00-17:30"), 1u);
  // The sleep request and the 1-minute DPMS time-out are each logged once per closing, twice in
  // all.
  EXPECT_EQ(log.count("display: requested sleep (monitor-timeout-ac=1, SC_MONITORPOWER=off)"), 2u);
  EXPECT_EQ(log.count("display: wake requested"), 1u);
  EXPECT_EQ(log.count("dpms: display time-out set to 1 min"), 2u);
}

TEST(ApplyHours, OutsideSleepModeTheScreenIsKeptLitOpenOrClosed) {
  ScopedTz tz("Europe/Berlin");
  for (auto mode : {OffHoursMode::black, OffHoursMode::off}) {
    HoursPlayer p(config_with(mode, {}), local(2025, 1, 6, 3, 0));
    LogCapture log;
    app::apply_hours(p.app);
    app::apply_hours(p.app);
    // Screen saver and DPMS idle time-outs off at each evaluation; said once.
    EXPECT_EQ(p.power->calls(), (Calls{"timeout 0", "hold", "timeout 0", "hold"}));
    EXPECT_EQ(log.count("display: screen saver and idle time-outs kept off"), 1u);
    // The disabled status counts as open, so the first call re-places "main". No active monitor is
    // set here, and it lands on kLeft.
    EXPECT_TRUE(p.main_fullscreen_on(kLeft));  // the first open result re-places "main"
    auto states = p.hours_states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0]["reason"], "disabled");
  }
}

TEST(ApplyHours, ClosedInModeBlackTheScreenStaysLit) {
  ScopedTz tz("Europe/Berlin");
  {
    HoursPlayer p(config_with(OffHoursMode::black, {{0, k0900_1730}}), local(2025, 1, 6, 20, 0));
    app::apply_hours(p.app);
    // Closed in black mode still keeps the screen lit instead of sending it to sleep.
    EXPECT_EQ(p.power->take_calls(), (Calls{"timeout 0", "hold"}));
    EXPECT_EQ(p.hours_states().back()["open"], false);
  }
}

TEST(ApplyHours, SleepModeWithoutAnyHoursWakesTheDisplay) {
  ScopedTz tz("Europe/Berlin");
  HoursPlayer p(config_with(OffHoursMode::sleep, {}), local(2025, 1, 6, 3, 0));
  app::apply_hours(p.app);
  // With no hours the status is disabled and therefore open, so sleep mode wakes the display
  // before holding it lit.
  EXPECT_EQ(p.power->calls(), (Calls{"timeout 0", "on", "hold"}));
}

TEST(ApplyHours, ADisplayWithoutDpmsIsLeftAlone) {
  ScopedTz tz("Europe/Berlin");
  HoursPlayer p(config_with(OffHoursMode::sleep, {{0, k0900_1730}}), local(2025, 1, 6, 8, 0), /*dpms=*/false);
  app::apply_hours(p.app);
  // The event below still goes out, even though no power call is made.
  EXPECT_TRUE(p.power->calls().empty());
  ASSERT_EQ(p.hours_states().size(), 1u);
}

TEST(ApplyHours, WithoutConfigOrHoursStateNothingHappens) {
  FakePlayer p;
  app::apply_hours(p.app);
  p.app.manage<app::Config>();
  app::apply_hours(p.app);
  app::engage_hours_override(p.app);
  // Without HoursRuntime, with or without Config, all three calls do nothing: no event and no
  // window call.
  EXPECT_TRUE(p.events().empty());
  EXPECT_TRUE(p.main->state().calls.empty());
}

TEST(HoursOverride, OpensForThirtyMinutesThenTheClosingRuns) {
  ScopedTz tz("Europe/Berlin");
  LogCapture log;
  HoursPlayer p(config_with(OffHoursMode::sleep, {{0, k0900_1730}}), local(2025, 1, 6, 20, 0) + milliseconds{250});
  app::apply_hours(p.app);
  // 20:00 on Monday is after the 17:30 close, so the first call puts the display to sleep.
  EXPECT_EQ(p.power->take_calls(), (Calls{"timeout 1", "off"}));

  app::engage_hours_override(p.app);
  // The override's own wake, then the opening's.
  EXPECT_EQ(p.power->take_calls(), (Calls{"timeout 0", "on", "timeout 0", "on", "hold"}));
  EXPECT_EQ(log.count("hours override engaged until 2025-01-06T20:30:00.250+01:00"), 1u);
  EXPECT_EQ(log.count("hours: open (override) — today: Mon 09:00-17:30"), 1u);
  // The override counts as an opening, so "main" is re-placed; no monitor is set, so it lands on
  // kLeft.
  EXPECT_TRUE(p.main_fullscreen_on(kLeft));
  auto state = p.hours_states().back();
  EXPECT_EQ(state["reason"], "override");
  EXPECT_EQ(state["next_change"], "2025-01-06T20:30:00.250+01:00");
  EXPECT_EQ(state["override_until"], "2025-01-06T20:30:00.250+01:00");

  // At 20:29:00.250 the override still holds, and only the keep-lit pair is sent because nothing
  // changed.
  p.clock.advance(minutes{29});
  app::apply_hours(p.app);
  EXPECT_EQ(p.power->take_calls(), (Calls{"timeout 0", "hold"}));
  p.clock.advance(minutes{1});
  // One more minute reaches the override end, which no longer counts, so the closing runs.
  app::apply_hours(p.app);
  EXPECT_EQ(p.power->take_calls(), (Calls{"timeout 1", "off"}));
  EXPECT_EQ(p.hours_states().back()["override_until"], nullptr);
}

TEST(ApplyHours, AReplacementIsOneMainThreadCallThatAStallCannotCutShort) {
  ScopedTz tz("Europe/Berlin");
  HoursPlayer p(config_with(OffHoursMode::off, {}), local(2025, 1, 6, 10, 0));
  p.app.state<app::ActiveMonitor>().set(1);
  // A 50 ms wait for the main thread lets the worker return quickly while the main thread is busy.
  p.app.state<app::HoursRuntime>().set_replace_wait(milliseconds{50});
  p.windows->set_queued_main(true);  // the main thread is busy until the test drains it

  // From a worker, as the ticker runs it: the wait for the main thread gives up...
  std::thread worker([&] { app::apply_hours(p.app); });
  // The worker returned without any re-placement, because the wait ran out first.
  worker.join();
  EXPECT_EQ(p.placements(), 0u);
  // ...and once the main thread is free again the whole re-placement runs, full screen included.
  p.windows->drain_main();
  // The queued work ran as one piece (position, size and full screen together) on kRight, index 1.
  EXPECT_TRUE(p.main_fullscreen_on(kRight));
  EXPECT_EQ(p.placements(), 1u);

  // Done: the next evaluation does not re-place again.
  std::thread again([&] { app::apply_hours(p.app); });
  again.join();
  p.windows->drain_main();
  // The first re-placement counts as done, so a second evaluation with the same open status queues
  // none.
  EXPECT_EQ(p.placements(), 1u);
}

TEST(ApplyHours, AFailedMonitorListIsRetriedAtTheNextTick) {
  ScopedTz tz("Europe/Berlin");
  HoursPlayer p(config_with(OffHoursMode::off, {}), local(2025, 1, 6, 10, 0));
  p.app.state<app::ActiveMonitor>().set(1);
  // The monitor list fails first, so the re-placement cannot run.
  p.windows->fail_monitor_query("no screens yet");
  app::apply_hours(p.app);
  EXPECT_EQ(p.placements(), 0u);

  // Called with an empty reason so that the query succeeds again, as the next steps show.
  p.windows->fail_monitor_query("");
  p.clock.advance(minutes{1});
  app::apply_hours(p.app);  // no change of open or closed, but the re-placement is still owed
  EXPECT_TRUE(p.main_fullscreen_on(kRight));
  app::apply_hours(p.app);
  // A third call finds the re-placement already done and does not repeat it.
  EXPECT_EQ(p.placements(), 1u);
}
