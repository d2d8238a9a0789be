#pragma once
// Opening hours ("engaging hours"): whether the screen shows content now, what happens to the
// display when that changes, the 30-minute manual override, and the once-a-minute ticker.
// Every evaluation reaches the page as "qv:hours-state".

#include <string_view>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "os/display_power.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "util/local_time.h"

namespace app {

inline constexpr std::chrono::seconds kHoursOverride{1800};
inline constexpr std::chrono::seconds kHoursTickPause{60};

struct HoursStatus {
  bool open = true;
  std::string reason;       // "override", "disabled", "open", "closed"
  std::string mode;         // "off", "black", "sleep"
  std::string today_label;  // "Mon 09:00-17:30", "Sun closed"
  std::optional<util::LocalDateTime> next_change;
  std::optional<util::LocalDateTime> override_until;

  // {"open", "reason", "mode", "today_label", "next_change", "override_until"} in this order;
  // the times in RFC 3339 local form, null when absent.
  nlohmann::ordered_json to_json() const;
};

// The opening-hours state of the running player, with the clock it reads and the display it
// powers.
class HoursRuntime {
 public:
  static constexpr std::string_view kStateName = "HoursRuntime";
  explicit HoursRuntime(util::Clock clock = util::system_clock(),
                        std::shared_ptr<os::DisplayPower> display = nullptr);

  util::SysTime now() const { return clock_(); }
  os::DisplayPower* display() const { return display_.get(); }

  std::optional<util::LocalDateTime> override_until() const;
  void set_override_until(util::LocalDateTime until);

  // Stores the open/closed result and returns the previous one (none before the first).
  std::optional<bool> exchange_last_open(bool open);

  // How long an evaluation waits for the main thread to re-place "main" (the re-placement
  // runs anyway); tests shorten it.
  void set_replace_wait(std::chrono::milliseconds wait) { replace_wait_ = wait; }

 private:
  friend void apply_hours(const shell::App& app);
  friend void engage_hours_override(const shell::App& app);

  util::Clock clock_;
  std::shared_ptr<os::DisplayPower> display_;
  mutable std::mutex override_mutex_;
  std::optional<util::LocalDateTime> override_until_;
  mutable std::mutex last_open_mutex_;
  std::optional<bool> last_open_;
  // Lock order: apply_mutex_, then the two value mutexes or emit_mutex_. apply_mutex_ makes
  // one evaluation and its display actions a unit, so a change is acted on once; it is never
  // held while waiting for the main thread.
  std::mutex apply_mutex_;
  std::uint64_t evaluations_ = 0;  // under apply_mutex_
  std::optional<bool> lit_ok_;     // under apply_mutex_: whether keeping the screen lit worked
  // Set when the screen opens; claimed by the evaluation that re-places "main", and set again
  // when the re-placement (on the main thread, maybe after that evaluation stopped waiting)
  // found no monitor list.
  std::shared_ptr<std::atomic<bool>> replace_pending_ = std::make_shared<std::atomic<bool>>(false);
  std::chrono::milliseconds replace_wait_{60'000};
  // Keeps an older status from reaching the page after a newer one.
  std::mutex emit_mutex_;
  std::uint64_t last_emitted_ = 0;
};

HoursStatus evaluate_hours(const Config& config, const HoursRuntime& runtime);

// Today's local date (from the runtime's clock) at minute:00, or none when the minute is above
// 1439 or that local time does not occur exactly once.
std::optional<util::LocalDateTime> local_time_at_minute(const HoursRuntime& runtime, unsigned minute);

// Evaluates, acts on a change between open and closed (display power in mode sleep, "main"
// back to full screen on opening) and emits "qv:hours-state". Does nothing without Config or
// HoursRuntime.
void apply_hours(const shell::App& app);

// Opens the screen for 30 minutes from now, then applies.
void engage_hours_override(const shell::App& app);

// The display's idle time-out in minutes (0: never).
void set_monitor_timeout_ac(os::DisplayPower& display, unsigned minutes);

// apply_hours at once, then again after each pause, forever.
shell::Task<void> hours_ticker(shell::App app, shell::SleepFn sleep = shell::real_sleep());

}  // namespace app
