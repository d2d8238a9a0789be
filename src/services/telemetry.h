#pragma once
// The player report: at start and then 180 s after the end of each round, the player stores its
// current IPv4 and MAC address in its Player row and, once it holds an activation code, posts
// SavePlayerInfo to the CMS (player_report.h says what the report holds). A failed report is
// logged and replaced by the next one; nothing is retried sooner.
//
// Needs app::Config, cms::HttpClient and db::Db registered; reads app::PendingBlockedUpdate
// when it is.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "os/folders.h"
#include "os/system_facts.h"
#include "services/player_report.h"
#include "services/update_tasks.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "util/clock.h"

namespace services {

inline constexpr std::chrono::seconds kReportInterval{180};

// Where the rounds get their facts and their pause; tests replace them.
struct TelemetrySources {
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir = os::app_data_dir;
  std::function<std::expected<os::VolumeSpace, std::string>(const std::filesystem::path&)> volume_space =
      os::volume_space;
  std::function<std::string()> os_text = [] { return os_description(); };
  std::function<os::AddressPair()> addresses = os::local_ip_and_mac;
  util::Clock clock = util::system_clock();
  shell::SleepFn sleep = shell::real_sleep();
  shell::SleepFn update_sleep = shell::real_sleep();  // the pauses of the update tasks
};

// Takes the start time and starts the report loop and the update tasks (update_tasks.h) as
// detached tasks. Called once by set-up.
void start_telemetry(const shell::App& app, TelemetrySources sources = {},
                     UpdateSources updates = default_update_sources());

// One round at once, then one kReportInterval after the end of each. Never returns.
shell::Task<void> telemetry_loop(shell::App app, std::string started_at, TelemetrySources sources);

// One round. Without the application-data folder it does nothing at all; otherwise it stores
// the addresses (unknown ones as NULL; a failed store is ignored) and, when a code is stored,
// sends the report and logs the outcome. The arguments must outlive the task.
shell::Task<void> telemetry_round(const shell::App& app, const std::string& started_at,
                                  const TelemetrySources& sources);

}  // namespace services
