#pragma once
// The sync loop: one per process, started by pairing and never stopped. It refreshes the
// slides from the mirror of earlier runs first, then runs a pass, reports a failed one
// ("sync error: {}", an "error" status, a slide refresh) and pauses for the sync interval,
// read again before every pause.

#include <chrono>

#include "shell/app.h"
#include "shell/events.h"
#include "shell/runtime.h"

namespace content_sync {

inline constexpr std::chrono::seconds kPauseFloor{15};
inline constexpr std::chrono::seconds kUnregisteredPause{300};
// An interval beyond this (the CMS's minutes × 60 can be anything) is held here rather than
// overflowing into a zero or negative sleep.
inline constexpr std::chrono::seconds kLongestPause{std::chrono::hours(24 * 365)};

// The pause before the next pass: PlaylistCheckTimeout, at least kPauseFloor (with a warn line
// when raised), at most kLongestPause; kUnregisteredPause when it is not registered.
std::chrono::seconds sync_pause(const shell::App& app);

// Never returns.
shell::Task<void> sync_loop(shell::App app);
shell::Task<void> sync_loop(shell::App app, shell::EventSink& sink, shell::SleepFn sleep);

}  // namespace content_sync
