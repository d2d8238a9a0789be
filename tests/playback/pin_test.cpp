/*
 * Tests the pinned-message scheduler. next_pin_wait reads the StartOn and EndOn boundaries of
 * pinned Message rows and returns the wait until the next one, capped at 60 s. active_pinned_ids
 * lists the rows whose window contains now. A ManualClock fixed at kStart supplies now, a temp
 * database supplies the rows, and one BadBoundaries records which unreadable texts were already
 * warned about. The loop test replaces the scheduler's sleep with Gate, so each wait is recorded
 * and each wake is chosen as a time-out or a notification.
 */
#include "playback/pin.h"

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/managed_state.h"
#include "db/statement.h"
#include "playback/playlist.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/db_file.h"

namespace {

using namespace std::chrono;

// Noon UTC on the test day; every expected wait below is measured from this instant.
const util::SysTime kStart = sys_days{2025y / March / 5} + 12h;

// The scheduler's wait, driven by the test: each call is recorded and ends when the test says,
// as a time-out or as a notification.
class Gate {
 public:
  // Records the asked duration, then parks until resume() notifies release_, bounded at 24 h. It
  // returns whatever resume last set: true reads as a notification, false as a time-out.
  shell::Task<bool> wait(nanoseconds d) {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(d);
    }
    co_await release_->wait_for(hours(24));
    std::lock_guard lock(mutex_);
    co_return notified_;
  }
  // Sets the result under the lock before notifying, so the woken wait reads the new value.
  void resume(bool notified) {
    {
      std::lock_guard lock(mutex_);
      notified_ = notified;
    }
    release_->notify_one();
  }
  // Waits (really, bounded) for the n-th call and gives its duration.
  nanoseconds call(std::size_t n) {
    EXPECT_TRUE(testing_support::eventually([&] { return count() >= n; }, seconds(10), milliseconds(1)));
    std::lock_guard lock(mutex_);
    // Gives -1 ns when the n-th call did not come within 10 s, a value no real wait has, so the
    // failure shows.
    return asked_.size() >= n ? asked_[n - 1] : nanoseconds{-1};
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<nanoseconds> asked_;
  bool notified_ = false;
  std::shared_ptr<shell::Notify> release_ = std::make_shared<shell::Notify>();
};

// Each test gets a fresh database in its own temp dir, a clock that moves only on advance(), and
// one BadBoundaries, so warnings are deduplicated across the calls within a test.
struct PinTest : ::testing::Test {
  testing_support::TempDir dir;
  testing_support::ManualClock clock{kStart};
  shell::App app{std::make_shared<shell::Runtime>(1, 1)};
  playback::BadBoundaries warned;

  PinTest() { app.manage_once<db::Db>(testing_support::open_or_fail(dir / "qvplayer.db")); }
  // Stopping the runtime in the destructor body ends any spawned loop before the database, clock
  // and hooks it uses are destroyed.
  ~PinTest() override { app.runtime().stop(); }

  // Runs raw SQL under the database lock; a failing statement fails the test at once.
  void sql(const std::string& text) {
    auto lock = app.state<db::Db>().lock();
    ASSERT_TRUE(db::run([&] { lock.conn().exec(text); }));
  }
  // Inserts a pinned row, writing each boundary as RFC 3339 UTC in quotes or as NULL.
  void pinned(int id, std::optional<util::SysTime> start, std::optional<util::SysTime> end = std::nullopt) {
    auto t = [](std::optional<util::SysTime> v) { return v ? fmt::format("'{}'", util::rfc3339_utc(*v)) : "NULL"; };
    sql(fmt::format("INSERT INTO Message (Id, IsPinned, StartOn, EndOn) VALUES ({}, 1, {}, {})", id, t(start), t(end)));
  }
};

TEST_F(PinTest, WaitsUntilTheNextBoundaryAtMostAMinute) {
  testing_support::LogLines log("vorlinax_app_lib::pin");
  struct Case {
    std::optional<std::string> start;
    nanoseconds wait;
  } cases[] = {
      {std::nullopt, 60s},
      {util::rfc3339_utc(kStart + 90s), 60s},
      {util::rfc3339_utc(kStart + 30s + 700ms), 30s},
      {util::rfc3339_utc(kStart + 400ms), 250ms},
      {"2999-01-01 noon", 60s},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM Message");
    if (c.start) sql(fmt::format("INSERT INTO Message (Id, IsPinned, StartOn) VALUES (1, 1, '{}')", *c.start));
    EXPECT_EQ(playback::next_pin_wait(app, clock.fn(), warned), c.wait) << c.start.value_or("none");
  }
  EXPECT_TRUE(log.contains("warning pin scheduler: bad boundary 2999-01-01 noon: "));
  // An App with no database still answers, with the 60 s cap and no active ids.
  shell::App bare;
  EXPECT_EQ(playback::next_pin_wait(bare, clock.fn(), warned), 60s);
  EXPECT_TRUE(playback::active_pinned_ids(bare, clock.fn()).empty());
}

// Boundaries are instants, whatever offset or fraction the CMS wrote them with (now: 12:00Z).
TEST_F(PinTest, BoundariesWithOffsetsAreComparedAsInstants) {
  struct Case {
    std::optional<std::string> start, end;
    bool active;
    nanoseconds wait;
  } cases[] = {
      {"2025-03-05T14:00:00+02:00", std::nullopt, true, 60s},         // 12:00Z: open, inclusive
      {"2025-03-05T14:00:01+02:00", std::nullopt, false, 1s},          // 12:00:01Z
      {"2025-03-05T07:00:30-05:00", std::nullopt, false, 30s},         // 12:00:30Z
      {"2025-03-05T12:00:00Z", std::nullopt, true, 60s},
      {"2025-03-05T12:00:00.400Z", std::nullopt, false, 250ms},
      {"2025-03-05T13:59:59.500+02:00", std::nullopt, true, 60s},      // 11:59:59.5Z
      {std::nullopt, "2025-03-05T13:00:00+02:00", false, 60s},         // ended at 11:00Z
      {std::nullopt, "2025-03-05T07:00:45-05:00", true, 45s},          // ends at 12:00:45Z
      {"2025-03-05T06:00:00-05:00", "2025-03-05T12:00:20.000000001Z", true, 20s},
  };
  // Quotes a present boundary for SQL and writes NULL for an absent one.
  auto text = [](const std::optional<std::string>& v) { return v ? fmt::format("'{}'", *v) : std::string("NULL"); };
  for (const auto& c : cases) {
    sql("DELETE FROM Message");
    sql(fmt::format("INSERT INTO Message (Id, IsPinned, StartOn, EndOn) VALUES (1, 1, {}, {})", text(c.start),
                    text(c.end)));
    const std::string label = text(c.start) + " " + text(c.end);
    // A start equal to now counts as active, and an end already past makes the row inactive.
    EXPECT_EQ(playback::active_pinned_ids(app, clock.fn()), c.active ? std::vector<std::int64_t>{1} : std::vector<std::int64_t>{})
        << label;
    EXPECT_EQ(playback::next_pin_wait(app, clock.fn(), warned), c.wait) << label;
  }
}

// A "no end" far in the future, or a start far in the past, is read as the instant it names
// (now: 2025-03-05T12:00Z).
TEST_F(PinTest, BoundariesInAnyYearFrom0001To9999) {
  struct Case {
    std::optional<std::string> start, end;
    bool active;
  } cases[] = {
      {std::nullopt, "9999-12-31T23:59:59Z", true},
      {std::nullopt, "9999-12-31T23:59:59+00:00", true},
      {std::nullopt, "9999-12-31T23:59:59.9999999Z", true},
      {std::nullopt, "9999-12-31T18:00:00-05:00", true},
      {std::nullopt, "2263-01-01T00:00:00Z", true},
      {std::nullopt, "2262-04-11T23:47:16.854775808Z", true},
      {"0001-01-01T00:00:00Z", std::nullopt, true},
      {"1970-01-01T00:00:00+00:00", "9999-12-31T23:59:59Z", true},
      {"9999-12-31T23:59:59Z", std::nullopt, false},
      {"2263-01-01T00:00:00+14:00", std::nullopt, false},
      {std::nullopt, "0001-01-01T00:00:00Z", false},
  };
  auto text = [](const std::optional<std::string>& v) { return v ? fmt::format("'{}'", *v) : std::string("NULL"); };
  for (const auto& c : cases) {
    sql("DELETE FROM Message");
    sql(fmt::format("INSERT INTO Message (Id, IsPinned, StartOn, EndOn) VALUES (1, 1, {}, {})", text(c.start),
                    text(c.end)));
    const std::string label = text(c.start) + " " + text(c.end);
    EXPECT_EQ(playback::active_pinned_ids(app, clock.fn()), c.active ? std::vector<std::int64_t>{1} : std::vector<std::int64_t>{})
        << label;
    // No boundary lies within the minute, so the cap holds for every case.
    EXPECT_EQ(playback::next_pin_wait(app, clock.fn(), warned), 60s) << label;
  }
}

// A boundary without an offset cannot be read: the scheduler names it once, not on every wake.
TEST_F(PinTest, AnUnreadableBoundaryIsWarnedAboutOncePerText) {
  testing_support::LogLines log("vorlinax_app_lib::pin");
  // The text lacks an offset, so it cannot be read even though the date itself is valid.
  sql("INSERT INTO Message (Id, IsPinned, EndOn) VALUES (1, 1, '9999-12-31T23:59:59')");
  for (int wake = 0; wake < 5; ++wake) EXPECT_EQ(playback::next_pin_wait(app, clock.fn(), warned), 60s);
  // A new unreadable text gets its own single warning, and the earlier text is not warned about
  // again.
  sql("UPDATE Message SET EndOn = '9999-12-30T00:00:00'");
  for (int wake = 0; wake < 5; ++wake) EXPECT_EQ(playback::next_pin_wait(app, clock.fn(), warned), 60s);
  EXPECT_EQ(log.count("warning pin scheduler: bad boundary 9999-12-31T23:59:59: "), 1u);
  EXPECT_EQ(log.count("warning pin scheduler: bad boundary 9999-12-30T00:00:00: "), 1u);
  EXPECT_EQ(log.count("warning pin scheduler: bad boundary "), 2u);
}

// Unreadable boundaries sort among the readable ones (as text); none of them delays the earliest
// readable boundary, and each is named once, next or not (now: 12:00Z).
TEST_F(PinTest, UnreadableBoundariesDoNotHideAReadableOne) {
  testing_support::LogLines log("vorlinax_app_lib::pin");
  const std::vector<std::string> bad = {"2025-03-05T12:00:10", "2025-13-01T00:00:00Z", "garbage", "tomorrow"};
  for (std::size_t i = 0; i < bad.size(); ++i)
    sql(fmt::format("INSERT INTO Message (Id, IsPinned, EndOn) VALUES ({}, 1, '{}')", i + 1, bad[i]));
  sql("INSERT INTO Message (Id, IsPinned, StartOn) VALUES (9, 1, '2025-03-05T12:00:30Z')");
  // Every wake gives 30 s. The offset-less end sorts before the readable start as text, yet it
  // neither shortens nor replaces the wait.
  for (int wake = 0; wake < 3; ++wake) EXPECT_EQ(playback::next_pin_wait(app, clock.fn(), warned), 30s);
  for (const std::string& text : bad)
    EXPECT_EQ(log.count(fmt::format("warning pin scheduler: bad boundary {}: ", text)), 1u) << text;
  EXPECT_EQ(log.count("warning pin scheduler: bad boundary "), bad.size());
}

// Ids come out ascending although rows are inserted as 40, 12, 30, 50. Row 30 has not started yet,
// and row 50 ended a second ago.
TEST_F(PinTest, ActiveIdsAreAscending) {
  pinned(40, kStart - 1h);
  pinned(12, std::nullopt, kStart + 1h);
  pinned(30, kStart + 1h);
  pinned(50, std::nullopt, kStart - 1s);
  EXPECT_EQ(playback::active_pinned_ids(app, clock.fn()), (std::vector<std::int64_t>{12, 40}));
}

// Each wake re-evaluates the active set and refreshes only when it differs from the last one. A
// recheck refresh happens only on a notification while an active pin is not in the managed
// playlist.
TEST_F(PinTest, RefreshesOncePerChangeOfTheActiveSet) {
  testing_support::LogCapture capture(spdlog::level::debug);
  testing_support::LogLines log("vorlinax_app_lib::pin");
  Gate gate;
  std::atomic<int> refreshes{0};
  std::atomic<int> rechecks{0};
  // Row 12 starts 90 s after kStart, so the waits run 60 s, then 30 s, then 250 ms.
  pinned(12, kStart + 90s);
  playback::PinSchedulerHooks hooks{
      .clock = clock.fn(),
      .wait = [&gate](nanoseconds d) { return gate.wait(d); },
      .refresh =
          [&](const shell::App&, playback::RefreshKind kind) {
            ++refreshes;
            if (kind == playback::RefreshKind::recheck) ++rechecks;
          },
  };
  app.runtime().spawn("pin", playback::pin_scheduler_loop(app, std::make_shared<shell::Notify>(),
                                                          std::make_shared<playback::ActiveIds>(), hooks));
  // At kStart the start is 90 s away, so the first wait is the cap.
  EXPECT_EQ(gate.call(1), 60s);
  clock.advance(60s);
  gate.resume(false);
  // After 60 s, 30 s remain.
  EXPECT_EQ(gate.call(2), 30s);
  clock.advance(29s + 600ms);
  gate.resume(false);
  // After 29.6 s, 0.4 s remain, so the wait is 250 ms; 12 is not active yet, so nothing has
  // refreshed.
  EXPECT_EQ(gate.call(3), 250ms);
  EXPECT_EQ(refreshes, 0);
  // The clock reaches the start exactly, so 12 joins the set, one refresh runs and the wait
  // returns to the cap.
  clock.advance(400ms);
  gate.resume(false);
  EXPECT_EQ(gate.call(4), 60s);
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(log.contains("info pin scheduler: active-pin set changed → [12] — refreshing slides"));

  // A notification without a change re-evaluates and does not refresh.
  gate.resume(true);
  // The wait here is not checked; the debug lines below come from the run so far.
  gate.call(5);
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(log.contains("debug pin scheduler: notified — re-evaluating"));
  EXPECT_TRUE(log.contains("debug pin scheduler: sleeping 250ms"));

  // Unless the active pin is not on screen: a notification (its page may have come in) looks
  // again without disturbing what plays, a plain tick does not.
  auto& playlist = app.manage_once<app::Playlist>();
  // A Playlist is managed now and 12 is not in it, so a notification triggers a recheck refresh.
  gate.resume(true);
  gate.call(6);
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(rechecks, 1);
  // A time-out with the same set leaves the refresh count alone.
  gate.resume(false);
  gate.call(7);
  EXPECT_EQ(refreshes, 2);
  // Once slide 12 is in the playlist, a notification no longer rechecks.
  playback::playlist_replace(playlist, {app::Slide{.id = "12", .url = "u"}});
  gate.resume(true);
  gate.call(8);
  EXPECT_EQ(refreshes, 2);

  // Two messages joining at once: one refresh, both ids in order.
  pinned(40, kStart);
  pinned(3, kStart);
  gate.resume(true);
  gate.call(9);
  // The two joins cause one refresh, and it is not a recheck, so rechecks stays at 1.
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(rechecks, 1);
  EXPECT_TRUE(log.contains("active-pin set changed → [3, 12, 40] — refreshing slides"));
  app.runtime().stop();  // before the gate goes
}

// An App without the scheduler's notifier state gets a warning, and start_pin_scheduler does not
// start.
TEST(StartPinScheduler, NeedsItsNotifier) {
  testing_support::LogLines log("vorlinax_app_lib::pin");
  shell::App bare;
  playback::start_pin_scheduler(bare);
  EXPECT_TRUE(log.contains("warning pin scheduler: PinScheduler state missing; not starting"));
}

// Whole seconds print bare and sub-second waits print in milliseconds; 1500 ms prints as 1.5s.
TEST(FormatWait, WritesDurationsAsTheLogShowsThem) {
  EXPECT_EQ(playback::format_wait(60s), "60s");
  EXPECT_EQ(playback::format_wait(250ms), "250ms");
  EXPECT_EQ(playback::format_wait(1500ms), "1.5s");
}

}  // namespace
