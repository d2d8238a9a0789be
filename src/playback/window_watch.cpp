/*
 * Watches the stored message windows and re-derives the slides when one opens or closes or when
 * the wall clock steps. A task runs look() every tick: it compares the wall and monotonic clocks,
 * adopts any newer derivation mark, and checks the cached bounds. Only when look() reports work
 * does act() run on the blocking pool. act() re-reads the windows from the database and calls a
 * recheck refresh. since_ ties the two together: bounds and gate crossings are always measured
 * from it, and act() advances it after each derivation.
 */
#include "playback/window_watch.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/managed_state.h"
#include "logging/log.h"
#include "playback/derive.h"
#include "playback/slide_refresh.h"
#include "shell/page_host.h"
#include "util/local_time.h"
#include "util/quoted.h"

namespace playback {

namespace {

using namespace std::chrono;

auto logger() { return logging::get("vorlinax_app_lib::window_watch"); }

// A bound as an instant. One without an offset compares as text with the UTC time text, which
// orders it as the same time read as UTC.
std::optional<util::Instant> bound_instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // A bound without an offset fails the first parse; adding "Z" reads it as UTC. A bound that
  // fails both parses is dropped.
  if (auto at = util::parse_instant(*text)) return *at;
  if (auto at = util::parse_instant(*text + "Z")) return *at;
  return std::nullopt;
}

util::Instant just_after(util::Instant at) {
  // One nanosecond later, carrying into the seconds: {5, 999999999} becomes {6, 0}.
  if (at.nanos < 999'999'999) return {at.seconds, at.nanos + 1};
  return {at.seconds + 1, 0};
}

}  // namespace

WindowBounds window_bounds(const std::vector<db::MessageWindow>& windows, util::SysTime after) {
  const util::Instant from = util::to_instant(after);
  WindowBounds out;
  auto consider = [&](util::Instant at) {
    // Keeps the smallest instant strictly after `after`; bounds at or before the last derivation
    // are already on screen.
    if (at > from && (!out.next_instant || at < *out.next_instant)) out.next_instant = at;
  };
  for (const db::MessageWindow& w : windows) {
    if (auto at = bound_instant(w.start_on)) consider(*at);
    if (auto at = bound_instant(w.end_on)) consider(just_after(*at));
    if (auto m = publish_minute(w.publish_start_time)) out.minutes.insert(*m);
    // An end at 23:59 (minute 1439) gives 1440, which minute_of_day never reaches, so the date
    // check in local_gate_crossed covers it.
    if (auto m = publish_minute(w.publish_end_time)) out.minutes.insert(*m + 1);
    // Blank PublishDays are ignored.
    if (w.publish_days && !util::trim(*w.publish_days).empty()) out.days = true;
  }
  return out;
}

bool local_gate_crossed(const WindowBounds& bounds, util::SysTime from, util::SysTime to) {
  // With no gate minutes and no day gates, local time cannot change any window.
  if (bounds.minutes.empty() && !bounds.days) return false;
  const util::LocalDateTime a = util::to_local(from);
  const util::LocalDateTime b = util::to_local(to);
  // Across a local date, any day gate may read differently.
  if (a.date() != b.date()) return true;
  // Gates read the local minute alone: between two readings of one day, only a gate minute in
  // between changes anything (a daylight-saving step back included).
  const unsigned ma = a.minute_of_day(), mb = b.minute_of_day();
  const unsigned lo = std::min(ma, mb), hi = std::max(ma, mb);
  // The first gate minute above lo: from 10:00 (600) to 10:05 (605) with a gate at 605 returns
  // true. A gate at exactly 600 was already in force at the earlier reading.
  const auto it = bounds.minutes.upper_bound(lo);
  return it != bounds.minutes.end() && *it <= hi;
}

WindowWatch::WindowWatch(shell::App app, WindowWatchHooks hooks)
    : app_(std::move(app)),
      hooks_(std::move(hooks)),
      last_wall_(hooks_.clock()),
      last_steady_(hooks_.steady()),
      read_at_(last_steady_),
      since_(last_wall_) {
  // Adopting an existing mark keeps the first look from treating that derivation as new; without
  // one, since_ stays at construction time.
  if (auto* derived = app_.try_state<LastDerivation>()) {
    const LastDerivation::Mark mark = derived->mark.get();
    derivations_seen_ = mark.count;
    if (mark.count > 0) since_ = mark.at;
  }
}

bool WindowWatch::boundary_came(util::SysTime now) const {
  if (bounds_.next_instant && util::to_instant(now) >= *bounds_.next_instant) return true;
  return local_gate_crossed(bounds_, since_, now);
}

WindowWatch::Look WindowWatch::look() {
  const util::SysTime now = hooks_.clock();
  const steady_clock::time_point steady = hooks_.steady();
  Look out;
  // Wall elapsed minus monotonic elapsed. If the wall moved 10 s while the steady clock moved 1 s,
  // drift is 9 s, beyond the 2 s tolerance, so it counts as a step.
  const nanoseconds drift = duration_cast<nanoseconds>(now - last_wall_) - duration_cast<nanoseconds>(steady - last_steady_);
  last_wall_ = now;
  last_steady_ = steady;
  if (drift > kClockStepTolerance || drift < -kClockStepTolerance) out.step = drift;
  if (auto* derived = app_.try_state<LastDerivation>()) {
    const LastDerivation::Mark mark = derived->mark.get();
    // A derivation by any caller moves since_ and forces the windows to be read again relative to
    // it.
    if (mark.count != derivations_seen_) {
      derivations_seen_ = mark.count;
      since_ = mark.at;
      reread_ = true;
    }
  }
  if (steady - read_at_ >= kWindowReread) reread_ = true;
  out.reread = reread_;
  out.work = out.step || out.reread || boundary_came(now);
  return out;
}

bool WindowWatch::act(const Look& look) {
  if (look.reread) {
    if (auto* db = app_.try_state<db::Db>()) {
      auto windows = db::message_windows(*db);
      // On failure the old bounds stay, and the next read waits for a new derivation or for
      // kWindowReread.
      if (windows) bounds_ = window_bounds(*windows, since_);
      else logger()->warn("message windows: {}", windows.error());
    }
    read_at_ = hooks_.steady();
    reread_ = false;
  }
  // The clock is read again because act() may run well after look().
  const util::SysTime now = hooks_.clock();
  if (look.step) {
    logger()->info("wall clock stepped by {:+.1f}s — deriving the slides again",
                   duration<double>(*look.step).count());
    // Pins too: the scheduler may otherwise sleep up to a minute on a boundary that moved.
    if (auto* pins = app_.try_state<app::PinScheduler>()) pins->notify->notify_one();
  } else if (boundary_came(now)) {
    logger()->info("a message window opened or closed — deriving the slides again");
  } else {
    return false;
  }
  // A hook replaces the refresh; the default runs only when the database, cursors and playlist are
  // all registered.
  if (hooks_.refresh) hooks_.refresh(app_);
  else if (app_.try_state<db::Db>() && app_.try_state<app::RotationCursors>() && app_.try_state<app::Playlist>())
    refresh_slides(app_, shell::event_sink(app_), hooks_.clock, RefreshKind::recheck);
  // Also when nothing could be derived: this moment is looked at.
  since_ = now;
  // Bounds depend on since_, so they must be recomputed from the new value.
  reread_ = true;
  return true;
}

namespace {

shell::Task<void> window_watch_loop(shell::App app, std::shared_ptr<WindowWatch> watch, shell::SleepFn sleep) {
  while (true) {
    co_await sleep(kWindowTick);
    const WindowWatch::Look look = watch->look();
    if (!look.work) continue;
    auto act = [watch, look] { (void)watch->act(look); };
    // The loop awaits act() before the next look(), so the two never overlap; the shared_ptr keeps
    // the watch alive across the awaits.
    co_await app.runtime().blocking(std::move(act));
  }
}

}  // namespace

void start_window_watch(const shell::App& app, WindowWatchHooks hooks) {
  // The sleep function is copied out before the hooks move into the watch.
  shell::SleepFn sleep = hooks.sleep;
  auto watch = std::make_shared<WindowWatch>(app, std::move(hooks));
  app.runtime().spawn("window_watch", window_watch_loop(app, std::move(watch), std::move(sleep)));
}

}  // namespace playback
