#include "app/hours.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "app/managed_state.h"
#include "app/monitors.h"
#include "logging/log.h"
#include "shell/page_host.h"
#include "shell/window.h"

namespace app {

namespace {

using namespace std::chrono;

auto logger() { return logging::get("vorlinax_app_lib::hours"); }

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

nlohmann::ordered_json time_or_null(const std::optional<util::LocalDateTime>& t) {
  return t ? nlohmann::ordered_json(util::rfc3339(*t)) : nlohmann::ordered_json(nullptr);
}

void wake_display(os::DisplayPower* display) {
  if (!display || !display->available()) return;
  set_monitor_timeout_ac(*display, 0);
  if (auto on = display->turn_on(); !on) logger()->warn("dpms: turning the display on failed: {}", on.error());
  logger()->info("display: wake requested");
}

void sleep_display(os::DisplayPower* display) {
  if (!display || !display->available()) return;
  set_monitor_timeout_ac(*display, 1);
  if (auto off = display->turn_off(); !off) logger()->warn("dpms: turning the display off failed: {}", off.error());
  logger()->info("display: requested sleep (monitor-timeout-ac=1, SC_MONITORPOWER=off)");
}

// The screen stays lit while it should show something: the X screen saver and the DPMS idle
// time-outs off (an X server blanks after 10 idle minutes by default). Asserted at every
// evaluation, as another program may turn them back on; logged when that changes.
void keep_screen_lit(os::DisplayPower* display, bool timeouts, std::optional<bool>& was_ok) {
  if (!display) return;
  std::string failed;
  if (timeouts && display->available()) {
    if (auto set = display->set_timeout(0); !set) failed = "idle time-outs: " + set.error();
  }
  if (auto held = display->hold_screen_saver(); !held) failed = "screen saver: " + held.error();
  const bool ok = failed.empty();
  if (was_ok == ok) return;
  was_ok = ok;
  if (ok)
    logger()->info("display: screen saver and idle time-outs kept off");
  else
    logger()->warn("display: keeping the screen lit failed: {}", failed);
}

// "main" full-screen on the monitor in use, as one closure on the main thread: a stalled main
// thread delays the whole re-placement but cannot cut it in half (out of full screen, never
// back). The caller waits for it at most wait, with no lock held; the closure runs even after
// that. The caller has claimed `pending`; a monitor list that could not be had sets it again,
// for the next tick.
void replace_main(const shell::App& app, const std::shared_ptr<std::atomic<bool>>& pending,
                  std::chrono::milliseconds wait) {
  auto windows = shell::window_manager(app);
  if (!windows) return;
  auto replace = [app, pending] {
    auto main = shell::get_window(app, shell::kMainWindow);
    if (!main) return;
    auto monitors = main->available_monitors();
    if (!monitors || monitors->empty()) {
      pending->store(true);  // owed still: the next tick tries again
      return;
    }
    // Read only now: after the set-up hook stored the start-up placement.
    std::size_t index = 0;
    if (auto* active = app.try_state<ActiveMonitor>()) index = active->get();
    index = std::min(index, monitors->size() - 1);
    if (auto moved = move_to_monitor(*main, *monitors, index); !moved)
      logger()->warn("hours: re-place on monitor {}: {}", index, moved.error());
  };
  (void)shell::call_on_main(*windows, std::move(replace), wait);
}

}  // namespace

nlohmann::ordered_json HoursStatus::to_json() const {
  nlohmann::ordered_json j;
  j["open"] = open;
  j["reason"] = reason;
  j["mode"] = mode;
  j["today_label"] = today_label;
  j["next_change"] = time_or_null(next_change);
  j["override_until"] = time_or_null(override_until);
  return j;
}

HoursRuntime::HoursRuntime(util::Clock clock, std::shared_ptr<os::DisplayPower> display)
    : clock_(std::move(clock)), display_(std::move(display)) {}

std::optional<util::LocalDateTime> HoursRuntime::override_until() const {
  std::lock_guard lock(override_mutex_);
  return override_until_;
}

void HoursRuntime::set_override_until(util::LocalDateTime until) {
  std::lock_guard lock(override_mutex_);
  override_until_ = until;
}

std::optional<bool> HoursRuntime::exchange_last_open(bool open) {
  std::lock_guard lock(last_open_mutex_);
  return std::exchange(last_open_, open);
}

HoursStatus evaluate_hours(const Config& config, const HoursRuntime& runtime) {
  const util::SysTime now = runtime.now();
  const util::LocalDateTime local = util::to_local(now);
  const unsigned weekday = local.weekday_index();
  const unsigned minute = local.minute_of_day();
  const auto& today = config.hours[weekday];

  HoursStatus s;
  s.today_label = fmt::format("{} {}", kDayNames[weekday], format_day_hours(today));
  s.mode = std::string(off_hours_mode_word(config.off_hours_mode));

  if (auto until = runtime.override_until(); until && now < until->instant) {
    s.open = true;
    s.reason = "override";
    s.next_change = until;
    s.override_until = until;
    return s;
  }

  const bool any_hours = std::any_of(config.hours.begin(), config.hours.end(), [](const auto& d) { return d.has_value(); });
  if (config.off_hours_mode == OffHoursMode::off || !any_hours) {
    s.open = true;
    s.reason = "disabled";
    s.mode = "off";
    return s;
  }

  if (today && today->open <= minute && minute < today->close) {
    s.open = true;
    s.reason = "open";
    s.next_change = util::local_at(local.date(), today->close);
    return s;
  }
  s.open = false;
  s.reason = "closed";
  if (today && minute < today->open) {
    s.next_change = util::local_at(local.date(), today->open);
    return s;
  }
  // Whole calendar days on the local date (a day is not always 86,400 s), up to the same
  // weekday a week later.
  const sys_days date{local.date()};
  for (unsigned n = 1; n <= 7; ++n) {
    if (const auto& day = config.hours[(weekday + n) % 7]) {
      s.next_change = util::local_at(year_month_day{date + days{n}}, day->open);
      break;
    }
  }
  return s;
}

std::optional<util::LocalDateTime> local_time_at_minute(const HoursRuntime& runtime, unsigned minute) {
  return util::local_at(util::to_local(runtime.now()).date(), minute);
}

void set_monitor_timeout_ac(os::DisplayPower& display, unsigned minutes) {
  // DPMS has one time-out; there is no separate one for mains power.
  if (auto set = display.set_timeout(minutes); !set) {
    logger()->warn("dpms: setting the display time-out failed: {}", set.error());
    return;
  }
  if (minutes == 0)
    logger()->info("dpms: display time-out off");
  else
    logger()->info("dpms: display time-out set to {} min", minutes);
}

void apply_hours(const shell::App& app) {
  const Config* config = app.try_state<Config>();
  HoursRuntime* runtime = app.try_state<HoursRuntime>();
  if (!config || !runtime) return;

  HoursStatus status;
  bool changed = false;
  bool woke = false;  // the wake turned the time-outs off already
  bool replace = false;
  std::uint64_t evaluation = 0;
  {
    std::lock_guard lock(runtime->apply_mutex_);
    status = evaluate_hours(*config, *runtime);
    const std::optional<bool> previous = runtime->exchange_last_open(status.open);
    changed = !previous || *previous != status.open;
    if (changed) {
      logger()->info("hours: {} ({}) — today: {}", status.open ? "open" : "closed", status.reason,
                     status.today_label);
      if (config->off_hours_mode == OffHoursMode::sleep) {
        if (status.open)
          wake_display(runtime->display());
        else
          sleep_display(runtime->display());
        woke = status.open;
      }
    }
    // Only closed in mode sleep do the hours' own display actions rule.
    if (status.open || config->off_hours_mode != OffHoursMode::sleep)
      keep_screen_lit(runtime->display(), /*timeouts=*/!woke, runtime->lit_ok_);
    evaluation = ++runtime->evaluations_;
    if (changed) runtime->replace_pending_->store(status.open);
    // Claimed here, so an evaluation running meanwhile does not re-place a second time.
    replace = status.open && runtime->replace_pending_->exchange(false);
  }

  if (replace) replace_main(app, runtime->replace_pending_, runtime->replace_wait_);

  std::lock_guard lock(runtime->emit_mutex_);
  if (evaluation < runtime->last_emitted_) return;  // a newer status went out meanwhile
  runtime->last_emitted_ = evaluation;
  (void)shell::event_sink(app).try_emit("qv:hours-state", status.to_json());
}

void engage_hours_override(const shell::App& app) {
  if (HoursRuntime* runtime = app.try_state<HoursRuntime>()) {
    const util::LocalDateTime until = util::to_local(runtime->now() + kHoursOverride);
    runtime->set_override_until(until);
    logger()->info("hours override engaged until {}", util::rfc3339(until));
    const Config* config = app.try_state<Config>();
    if (config && config->off_hours_mode == OffHoursMode::sleep) {
      std::lock_guard lock(runtime->apply_mutex_);
      wake_display(runtime->display());
    }
  }
  apply_hours(app);
}

shell::Task<void> hours_ticker(shell::App app, shell::SleepFn sleep) {
  for (;;) {
    // Its window calls wait for the main thread: keep that wait off the task workers. The
    // closure captures by reference: g++ 12 destroys a co_await operand's closure twice.
    co_await app.runtime().blocking([&app] { apply_hours(app); });
    co_await sleep(kHoursTickPause);
  }
}

}  // namespace app
