#pragma once
// Slides held out of the rotation because their page hung the player page. When the web process
// of "main" answers no script and is ended, the slide that was current leaves the list and is
// kept out of every list installed after it (playlist_replace), so the page loaded again is told
// the next slide instead of freezing on the same one; with no other slide it finds nothing
// current and shows the no-content screen. A hold ends when the page the slide names changes on
// disk (a new render, a new file), after kHoldTime, or when the clock goes back before it began;
// a release task looks every kReleaseCheck and then derives the list again.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/managed_state.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "util/clock.h"

namespace playback {

inline constexpr std::chrono::hours kHoldTime{1};
inline constexpr std::chrono::seconds kReleaseCheck{30};
// Each hold costs a hung page, so this many within the hold time is already far-fetched; beyond
// it the oldest goes.
inline constexpr std::size_t kMaxHeld = 64;

// Identity of the file under slides_dir that a slide of the local server names (file id, size,
// modification time); empty for other addresses and for a file that is not there.
std::string page_stamp(const std::filesystem::path& slides_dir, const app::Slide& slide);

struct HoldOutcome {
  app::Slide held;
  std::optional<app::Slide> next;  // current now; none when no slide is left
};

// Holds the current slide out of the list and leaves the cursor on the slide that followed it.
// Nothing for an empty list or an external page (another window shows those, not "main").
std::optional<HoldOutcome> hold_out_current(app::Playlist& playlist, const std::filesystem::path& slides_dir,
                                            util::SysTime now);

// Ends the holds that are over (page changed, time up, clock gone back); the ids released.
std::vector<std::string> release_held(app::Playlist& playlist, const std::filesystem::path& slides_dir,
                                      util::SysTime now);

// After the window layer ended the web process of "main" for a hang: holds out the current
// slide, with one warning naming it and the slide shown next.
void hold_out_hung_slide(const shell::App& app);

struct HoldReleaseHooks {
  util::Clock clock = util::system_clock();
  shell::SleepFn sleep = shell::real_sleep();
  // Empty: refresh_slides, once the database is open.
  std::function<void(const shell::App&)> refresh;
  // Empty: "slides" in the application-data folder.
  std::filesystem::path slides_dir;
};

// Starts the release task for the life of the process.
void start_hold_release(const shell::App& app, HoldReleaseHooks hooks = {});
// The task body; never returns.
shell::Task<void> hold_release_loop(shell::App app, HoldReleaseHooks hooks);

}  // namespace playback
