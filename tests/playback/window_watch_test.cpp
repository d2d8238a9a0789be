#include "playback/window_watch.h"

#include <atomic>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/managed_state.h"
#include "db/statement.h"
#include "playback/hang_hold.h"
#include "playback/playlist.h"
#include "playback/slide_refresh.h"
#include "support/db_file.h"
#include "support/env_guard.h"
#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/recording_sink.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"
#include "util/local_time.h"

namespace {

using namespace std::chrono;

// Wednesday 5 March 2025, 12:00 UTC: 07:00 in New York (UTC-5 until 9 March).
const util::SysTime kStart = sys_days{2025y / March / 5} + 12h;

std::string q(const std::optional<std::string>& v) { return v ? fmt::format("'{}'", *v) : "NULL"; }

struct Window {
  std::optional<std::string> start_on, end_on, days, start_time, end_time;
};

struct WindowWatchTest : ::testing::Test {
  testing_support::ScopedTz tz{"America/New_York"};
  testing_support::EnvGuard env{"XDG_DATA_HOME"};
  testing_support::TempDir home;
  testing_support::ManualClock clock{kStart};
  std::shared_ptr<std::atomic<steady_clock::time_point>> steady =
      std::make_shared<std::atomic<steady_clock::time_point>>(steady_clock::time_point{} + hours(1));
  shell::App app;
  testing_support::RecordingSink sink;
  std::filesystem::path slides;
  std::atomic<int> derivations{0};
  testing_support::LogLines log{"vorlinax_app_lib::window_watch"};

  WindowWatchTest() {
    env.set("XDG_DATA_HOME", home.path().string());
    slides = home.path() / "io.orvanteel.player" / "slides";
    std::filesystem::create_directories(slides);
    app.manage_once<db::Db>(testing_support::open_or_fail(home.path() / "qvplayer.db"));
    app.manage_once<app::Playlist>();
    app.manage_once<app::RotationCursors>();
    app.manage_once<app::InitialSyncDone>().value = true;
    app.manage_once<app::BootProgressState>();
    sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (5, 1);"
        "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (1, 1, 5);"
        "INSERT INTO Composition (Id, FileName) VALUES (1, 'index.html');");
  }
  void sql(const std::string& text) {
    auto lock = app.state<db::Db>().lock();
    ASSERT_TRUE(db::run([&] { lock.conn().exec(text); }));
  }
  // A message of the play-all category, its page on disk.
  void message(int id, const Window& w) {
    sql(fmt::format("INSERT INTO Message (Id, CompositionId, MessageCategoryId, SortOrder, StartOn, EndOn, PublishDays, "
                    "PublishStartTime, PublishEndTime) VALUES ({}, 1, 5, {}, {}, {}, {}, {}, {})",
                    id, id, q(w.start_on), q(w.end_on), q(w.days), q(w.start_time), q(w.end_time)));
    std::filesystem::create_directories(slides / std::to_string(id));
    std::ofstream(slides / std::to_string(id) / "index.html") << "x";
  }
  // A derivation from elsewhere (the sync loop at start, the end of a pass).
  void refresh() { playback::refresh_slides(app, sink, clock.fn()); }
  playback::WindowWatch watch() {
    return playback::WindowWatch(app, {.clock = clock.fn(),
                                       .steady = [s = steady] { return s->load(); },
                                       .refresh = [this](const shell::App& a) {
                                         ++derivations;
                                         playback::refresh_slides(a, sink, clock.fn(), playback::RefreshKind::recheck);
                                       }});
  }
  // Time passes on both clocks.
  void pass(nanoseconds d) {
    clock.advance(d);
    steady->store(steady->load() + d);
  }
  std::string last_set_slide() {
    auto all = sink.of(playback::kSetSlideEvent);
    return all.empty() ? std::string() : all.back().at("id").get<std::string>();
  }
};

// The screen shows "no content" and nothing wraps: the watch alone notices the window open, for
// each kind of window, also for a message stored after it last read the windows.
TEST_F(WindowWatchTest, AWindowOpeningOnAnEmptyScreenIsOnScreenWithinSeconds) {
  struct Case {
    const char* what;
    Window window;
    nanoseconds before, after;  // from 07:00 local: still closed, open
  } cases[] = {
      {"StartOn with an offset", {.start_on = "2025-03-05T07:00:30-05:00"}, 29s, 31s},
      {"StartOn in UTC with a fraction", {.start_on = "2025-03-05T12:00:30.5Z"}, 30s, 31s},
      {"StartOn without an offset", {.start_on = "2025-03-05T12:00:30"}, 29s, 31s},
      {"PublishStartTime", {.start_time = "07:02"}, 119s, 121s},
      {"PublishDays", {.days = "4"}, 17h - 1s, 17h + 1s},  // Thursday
  };
  int id = 0;
  for (const auto& c : cases) {
    clock.set(kStart);
    sql("DELETE FROM Message");
    refresh();
    ASSERT_EQ(playback::playlist_current(app.state<app::Playlist>()), std::nullopt);
    auto w = watch();
    pass(1s);
    EXPECT_FALSE(w.tick()) << c.what;

    message(++id, c.window);
    refresh();  // the pass that stored it: not open yet
    ASSERT_EQ(playback::playlist_current(app.state<app::Playlist>()), std::nullopt) << c.what;
    pass(c.before - 1s);
    EXPECT_FALSE(w.tick()) << c.what;
    EXPECT_NE(last_set_slide(), std::to_string(id)) << c.what;
    pass(c.after - c.before);
    EXPECT_TRUE(w.tick()) << c.what;
    EXPECT_EQ(last_set_slide(), std::to_string(id)) << c.what;
    pass(1s);
    EXPECT_FALSE(w.tick()) << c.what;  // once
  }
  EXPECT_EQ(derivations, 5);
  EXPECT_TRUE(log.contains("info a message window opened or closed — deriving the slides again"));
}

// A correction of the wall clock back into a window that had closed brings its slide back at
// once; small drifts and time that passes on both clocks are no step.
TEST_F(WindowWatchTest, AClockStepBackIntoAWindowIsNoticedAtOnce) {
  message(1, {.end_on = "2025-03-05T06:50:00-05:00"});  // ended ten minutes ago
  refresh();
  ASSERT_EQ(playback::playlist_current(app.state<app::Playlist>()), std::nullopt);
  auto w = watch();
  for (int i = 0; i < 5; ++i) {
    pass(1s);
    EXPECT_FALSE(w.tick());
  }
  clock.advance(1500ms);  // NTP's slew, a slow tick
  pass(1s);
  EXPECT_FALSE(w.tick());

  clock.set(kStart - 1h);
  steady->store(steady->load() + 1s);
  EXPECT_TRUE(w.tick());
  EXPECT_EQ(last_set_slide(), "1");
  playback::report_stage(app, "1", std::nullopt);  // the page puts it in
  EXPECT_TRUE(log.contains("info wall clock stepped by -3608.5s — deriving the slides again"));

  // Forward again past its end: the step derives, and the slide goes at the end of its showing
  // (the wrap of the rotation after it), not before.
  clock.set(kStart);
  steady->store(steady->load() + 1s);
  EXPECT_TRUE(w.tick());
  EXPECT_EQ(derivations, 2);
  auto& playlist = app.state<app::Playlist>();
  EXPECT_EQ(playback::playlist_current(playlist).value_or(app::Slide{}).id, "1");
  pass(1s);
  EXPECT_FALSE(w.tick());
  EXPECT_TRUE(playback::playlist_step(playlist, 1).wrapped);
  refresh();
  EXPECT_EQ(playback::playlist_current(playlist), std::nullopt);
  EXPECT_EQ(sink.of(playback::kSetSlideEvent).size(), 1u);
}

// The first derivation at a start announces message 1, whose window then closes (its EndOn
// passes, or the clock steps past it) before the page is ready and has put it in: it is not
// playing yet, so the recheck drops it and the page, once ready, starts with message 2.
TEST_F(WindowWatchTest, AWindowClosingBeforeThePageHasPutItsSlideInDropsIt) {
  struct Case {
    const char* what;
    bool step;  // the wall clock steps past the end; otherwise time passes on both clocks
  } cases[] = {{"its EndOn passes", false}, {"the clock steps past its EndOn", true}};
  auto& playlist = app.state<app::Playlist>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock.set(kStart);
    sql("DELETE FROM Message");
    playlist.with([](app::SlideList& l) { l = {}; });
    message(1, {.end_on = "2025-03-05T07:00:30-05:00"});
    message(2, {});
    refresh();  // the start's first derivation
    ASSERT_EQ(last_set_slide(), "1");
    auto w = watch();
    pass(1s);
    EXPECT_FALSE(w.tick());
    if (c.step) {
      clock.set(kStart + 10min);
      steady->store(steady->load() + 1s);
    } else {
      pass(30s);
    }
    EXPECT_TRUE(w.tick());
    EXPECT_EQ(playback::playlist_current(playlist).value_or(app::Slide{}).id, "2");
    for (const auto& s : playback::playlist_view(playlist).slides) EXPECT_NE(s.id, "1");
  }
}

// Boundaries as the watch reads them from the stored windows, after 12:00Z (07:00 local).
TEST(WindowBounds, EarliestInstantAfterAndTheGateMinutes) {
  testing_support::ScopedTz tz("America/New_York");
  using W = db::MessageWindow;
  const std::vector<W> windows = {
      {"2025-03-05T17:30:00+05:00", std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // 12:30Z
      {std::nullopt, "2025-03-05T04:10:00-08:00", std::nullopt, std::nullopt, std::nullopt},  // 12:10Z
      {"2025-03-05T11:00:00Z", "garbage", std::nullopt, "8:05", "17:00:59"},
      {std::nullopt, std::nullopt, " ", "8am", "23:59"},
  };
  const auto bounds = playback::window_bounds(windows, kStart);
  ASSERT_TRUE(bounds.next_instant);
  EXPECT_EQ(*bounds.next_instant, util::to_instant(kStart + 10min + 1ns));  // the instant after EndOn
  EXPECT_EQ(bounds.minutes, (std::set<unsigned>{485, 1021, 1440}));
  EXPECT_FALSE(bounds.days);
  EXPECT_EQ(playback::window_bounds(windows, kStart + 10min + 1ns).next_instant, util::to_instant(kStart + 30min));
  EXPECT_EQ(playback::window_bounds(windows, kStart + 30min).next_instant, std::nullopt);

  // Gate minutes are crossed on the local clock, in either direction, across daylight saving.
  playback::WindowBounds gates{.minutes = {150, 485}};
  const util::SysTime spring = sys_days{2025y / March / 9} + 6h;  // 01:00 EST; 03:00 EDT comes at 07:00Z
  struct Case {
    util::SysTime from, to;
    bool crossed;
  } cases[] = {
      {kStart + 64min, kStart + 65min, true},              // 08:04 → 08:05
      {kStart + 65min, kStart + 66min, false},
      {kStart + 66min, kStart + 64min, true},              // a step back over 08:05
      {spring + 59min, spring + 61min, true},              // 01:59 EST → 03:01 EDT: 02:30 never comes
      {kStart + 17h - 1min, kStart + 17h, true},           // 23:59 → 00:00: a new local day
  };
  for (const auto& c : cases)
    EXPECT_EQ(playback::local_gate_crossed(gates, c.from, c.to), c.crossed)
        << util::rfc3339(util::to_local(c.from)) << " → " << util::rfc3339(util::to_local(c.to));
}

}  // namespace
