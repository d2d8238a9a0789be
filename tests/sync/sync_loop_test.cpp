/*
 * Tests sync_pause and sync_loop. sync_pause reads PlaylistCheckTimeout from the App as seconds,
 * raises it to a 15 s floor with a warning, and holds it at kLongestPause. sync_loop runs passes
 * and emits sync-status events to a recording sink. It refreshes the slides through SyncStages and
 * waits between passes through a manual sleeper, so the test advances time by hand.
 */
#include "sync/sync_loop.h"

#include <atomic>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "cms/http.h"
#include "support/db_file.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/manual_sleeper.h"
#include "support/recording_sink.h"
#include "sync/sync_pass.h"

namespace {

using namespace std::chrono_literals;

TEST(SyncPause, FloorCeilingAndDefault) {
  testing_support::LogLines log{"vorlinax_app_lib::sync"};
  shell::App app;
  // Without a registered PlaylistCheckTimeout the pause is 300 s, and nothing is logged.
  EXPECT_EQ(content_sync::sync_pause(app), 300s);  // not registered: no line
  EXPECT_TRUE(log.lines().empty());
  auto& interval = app.manage_once<app::PlaylistCheckTimeout>();
  struct Case {
    std::uint64_t v;
    std::chrono::seconds pause;
    bool warned;
  };
  // 0 and 14 are raised to 15 with one warning each, 15 itself passes quietly, and very large
  // values are held at kLongestPause without a warning.
  const Case cases[] = {
      {0, 15s, true},    {14, 15s, true},   {15, 15s, false}, {16, 16s, false}, {300, 300s, false},
      // The CMS's minutes × 60 may be anything: held at the longest pause, never wrapped.
      {std::numeric_limits<std::uint64_t>::max(), content_sync::kLongestPause, false},
      {std::uint64_t{1} << 63, content_sync::kLongestPause, false},
  };
  for (const Case& c : cases) {
    interval.set(c.v);
    const auto before = log.lines().size();
    EXPECT_EQ(content_sync::sync_pause(app), c.pause) << c.v;
    EXPECT_EQ(log.lines().size() - before, c.warned ? 1u : 0u) << c.v;
  }
  EXPECT_TRUE(log.contains("warning PlaylistCheckTimeout 0s clamped to floor 15s"));
  EXPECT_TRUE(log.contains("warning PlaylistCheckTimeout 14s clamped to floor 15s"));
}

TEST(SyncLoop, FailedPassWarnsReportsRefreshesAndPauses) {
  testing_support::LogLines log{"vorlinax_app_lib::sync"};
  testing_support::RecordingSink sink;
  testing_support::ManualSleeper sleeper;
  std::atomic<int> refreshes{0};
  {
    // The App lives in an inner block so it and the loop task are destroyed before the sink,
    // sleeper and counter the loop refers to.
    shell::App app(std::make_shared<shell::Runtime>());
    // The database has no Player row, so every pass fails with the no-activation-code error.
    testing_support::DbFile f;  // no Player row: no code
    app.manage_once<db::Db>(std::move(f.db));
    app.manage_once<app::Config>();
    app.manage_once<cms::HttpClient>();
    app.manage_once<app::PlaylistCheckTimeout>().set(20);
    app.manage_once<content_sync::SyncStages>().refresh_slides = [&](const shell::App&) { ++refreshes; };
    app.runtime().spawn("sync_loop", content_sync::sync_loop(app, sink, sleeper.fn()));

    // Waits until the loop sleeps after its first pass.
    ASSERT_TRUE(sleeper.wait_pending(1));
    EXPECT_EQ(refreshes, 2);  // at start, before any pass, and after the failed one
    EXPECT_EQ(sink.events(), (std::vector<std::string>{
                                 R"(qv:sync-status {"phase":"error","message":"no activation code; cannot sync"})"}));
    EXPECT_TRUE(log.contains("warning sync error: no activation code; cannot sync"));
    // With an interval of 20, the pause is still pending after 19 s; one more second lets the
    // second pass run, whose refresh brings the count to 3.
    sleeper.advance(19s);
    EXPECT_EQ(sleeper.pending(), 1u);  // the pause is the interval
    sleeper.advance(1s);
    EXPECT_TRUE(testing_support::eventually([&] { return refreshes == 3; }, std::chrono::milliseconds(5000),
                                            std::chrono::milliseconds(2)));
    ASSERT_TRUE(sleeper.wait_pending(1));
    // A failed pass never reports the idle phase.
    for (const auto& e : sink.events()) EXPECT_EQ(e.find("idle"), std::string::npos);
  }
}

}  // namespace
