#pragma once
// The window watch: derives the slide list again when a stored message's window opens or closes,
// and after a step of the wall clock, so that a window opening while nothing else plays (an
// empty list never wraps) reaches the screen within seconds. A message's window is its StartOn
// and EndOn (instants), its PublishStartTime and PublishEndTime (minutes of the local day) and
// its PublishDays (local days). Its derivations are rechecks (slide_refresh.h): the rotation
// keeps its place, and a slide whose window closed plays to the end of its showing.
//
// A task looks every kWindowTick. A step is the wall clock moving more than kClockStepTolerance
// apart from the monotonic one between two looks (a suspend counts too); the pin scheduler is
// woken for it as well. A boundary is one that came since the last derivation, whoever made it:
// the earliest StartOn, or the instant after an EndOn, that lies beyond it, or a local minute at
// which a publish time opens or closes, or a new local day, between it and now. The windows are
// read from the database again after every derivation and at least every kWindowReread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "db/database.h"
#include "db/queries.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "util/clock.h"

namespace playback {

inline constexpr std::chrono::seconds kWindowTick{1};
inline constexpr std::chrono::seconds kClockStepTolerance{2};
inline constexpr std::chrono::seconds kWindowReread{60};

// What the watch knows of the stored windows.
struct WindowBounds {
  // The earliest instant after the given one at which a StartOn opens or an EndOn has closed
  // (EndOn is inclusive: the instant just after it). A bound with no offset is read as UTC, as
  // its comparison as text then has it.
  std::optional<util::Instant> next_instant;
  // The minutes of the local day at which a publish time gate changes: a start, or the minute
  // after an end (1440 for an end at 23:59, which the new day covers).
  std::set<unsigned> minutes;
  bool days = false;  // some message names its PublishDays
};
WindowBounds window_bounds(const std::vector<db::MessageWindow>& windows, util::SysTime after);

// Whether a publish gate can read differently at `to` than at `from` (either order).
bool local_gate_crossed(const WindowBounds& bounds, util::SysTime from, util::SysTime to);

struct WindowWatchHooks {
  util::Clock clock = util::system_clock();
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  shell::SleepFn sleep = shell::real_sleep();
  // Empty: refresh_slides as a recheck, announcing to the app's pages.
  std::function<void(const shell::App&)> refresh;
};

// One watch; the task calls look() every tick and act() on the blocking pool when look() found
// work. Tests drive tick().
class WindowWatch {
 public:
  WindowWatch(shell::App app, WindowWatchHooks hooks);

  struct Look {
    bool work = false;            // act() has something to do
    bool reread = false;          // the windows are to be read again
    std::optional<std::chrono::nanoseconds> step;  // how far the wall clock stepped
  };
  // Reads the clocks and the last derivation. Cheap: no database, no derivation.
  Look look();
  // Reads the windows again when due and derives the slides again for a step or a boundary
  // that came. Blocking. True when it derived.
  bool act(const Look& look);
  bool tick() { return act(look()); }

 private:
  bool boundary_came(util::SysTime now) const;

  shell::App app_;
  WindowWatchHooks hooks_;
  util::SysTime last_wall_;
  std::chrono::steady_clock::time_point last_steady_;
  std::chrono::steady_clock::time_point read_at_;
  std::uint64_t derivations_seen_ = 0;
  util::SysTime since_;  // the last derivation's time: what came after it is not on screen yet
  bool reread_ = true;
  WindowBounds bounds_;
};

// Starts the task for the life of the process.
void start_window_watch(const shell::App& app, WindowWatchHooks hooks = {});

}  // namespace playback
