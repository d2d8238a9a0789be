#pragma once
// The pin scheduler: a task that watches which pinned messages are active now and refreshes the
// slides whenever that set changes (a pinned window opens or closes, or a sync pass stored new
// pinned rows and notified app::PinScheduler). It sleeps until the next StartOn/EndOn boundary,
// at most 60 s, or until notified; a plain tick never refreshes. A notification also refreshes
// while an active pin is not in the slide list (its page may have arrived since): a recheck,
// which leaves the playlist playing as it is until the pin can take over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/notify.h"
#include "playback/slide_refresh.h"
#include "shell/runtime.h"
#include "util/clock.h"
#include "util/guarded.h"

namespace playback {

inline constexpr std::chrono::seconds kPinMaxWait{60};
inline constexpr std::chrono::milliseconds kPinDueWait{250};

// What tests replace.
struct PinSchedulerHooks {
  util::Clock clock = util::system_clock();
  // Waits at most d or until the notifier fires; true when it fired. Empty: the notifier's wait.
  std::function<shell::Task<bool>(std::chrono::nanoseconds d)> wait;
  // Empty: refresh_slides (slide_refresh.h) with the app's page and the clock above.
  std::function<void(const shell::App&, RefreshKind)> refresh;
};

using ActiveIds = util::Guarded<std::vector<std::int64_t>>;

// Starts the loop as a task for the life of the process; without a registered PinScheduler it
// warns and starts nothing.
void start_pin_scheduler(const shell::App& app, PinSchedulerHooks hooks = {});

// Boundary texts that did not parse and were named in a warning: each is named once, not on
// every wake. Past kMaxBadBoundaries texts, new ones go unnamed.
using BadBoundaries = std::set<std::string>;
inline constexpr std::size_t kMaxBadBoundaries = 256;

// The time until the earliest readable pin boundary: 60 s at most and when there is none (or no
// Db, or an error); 250 ms once it is due within the second. A boundary that does not parse is
// passed over, with a warning the first time that text is met.
std::chrono::nanoseconds next_pin_wait(const shell::App& app, const util::Clock& clock, BadBoundaries& warned);

// Ids of the pinned messages active now, ascending (empty without Db or on an error).
std::vector<std::int64_t> active_pinned_ids(const shell::App& app, const util::Clock& clock);

// The task body; never returns.
shell::Task<void> pin_scheduler_loop(shell::App app, std::shared_ptr<shell::Notify> notify,
                                     std::shared_ptr<ActiveIds> last_active_ids, PinSchedulerHooks hooks);

// 60s, 250ms, 1.5s: a wait as the log shows it.
std::string format_wait(std::chrono::nanoseconds d);

}  // namespace playback
