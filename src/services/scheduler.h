#pragma once
// The two duties that run in the background for the life of the process: the restart on the
// CMS's schedule (Player.RestartCron, seconds first, UTC; "0 5 * * *" when the database has
// none) and the connectivity monitor, which sends HEAD to BASE_URL, keeps app::OnlineState and
// sends "qv:online-status-change" once at start and then on each change.
//
// The monitor does not depend on the restart job: when the expression cannot be used, the boot
// check and the monitor still run and start_scheduler returns the engine's error text.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "services/cron.h"
#include "shell/app.h"
#include "shell/events.h"
#include "shell/runtime.h"

namespace services {

inline constexpr std::string_view kOnlineEvent = "qv:online-status-change";
inline constexpr std::string_view kDefaultRestartCron = "0 5 * * *";
inline constexpr std::chrono::seconds kOnlinePause{60};
inline constexpr std::chrono::seconds kOfflinePause{10};
// A scheduled restart waits this long after start: a schedule that matches every second would
// otherwise restart the player as fast as it comes up.
inline constexpr std::chrono::seconds kRestartQuietStart{60};

// What the scheduler takes from the rest of the application. Optional: without it the page's
// sink, shell::respawn, check_online and real time are used. Tests register one.
struct SchedulerHooks {
  std::shared_ptr<shell::EventSink> events;                  // null: shell::event_sink(app)
  std::function<void()> respawn;                             // null: shell::respawn
  std::function<shell::Task<bool>(shell::App)> check;        // null: check_online
  shell::SleepFn sleep = shell::real_sleep();                // the monitor's pauses
  cron::Timing cron;                                         // the restart job's clock and pauses
};

// The seconds rule: a text of exactly five fields gets "0 " in front; any other text is used
// as it is. Never trimmed or re-spaced.
std::string effective_expression(std::string_view raw);

// Starts the restart job (held for kRestartQuietStart from now, as the scheduler starts with the
// process; warns once of a schedule that never fires or fires more than once an hour), makes
// the boot check, stores and announces its result and starts
// network_monitor. Nothing, or the engine's error text ("ParseSchedule", ...) when the restart
// job could not be set up; the boot check and the monitor run all the same.
shell::Task<std::expected<void, std::string>> start_scheduler(shell::App app);

// The job's body: logs the firing line and respawns. Returns only when the successor could not
// be started (the player runs on) or when a test's hook returns.
void restart_cron_job(const shell::App& app);

// HEAD to BASE_URL on the first client: any answer is online, any send failure offline.
// Without HttpClient or Config: offline, with no request.
shell::Task<bool> check_online(shell::App app);

// Pauses 60 s after an online result and 10 s after an offline one, checks again, and logs,
// stores and announces each change. Never returns.
shell::Task<void> network_monitor(shell::App app, bool last);

}  // namespace services
