#pragma once
// The two update tasks that start_telemetry starts: the channel check, which keeps the CMS's
// update channel for this player in the file "updater_channel", and the update loop, which
// checks that channel's release manifest and installs a newer release of the program.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "os/folders.h"
#include "services/updater.h"
#include "shell/app.h"
#include "shell/runtime.h"

namespace services {

inline constexpr std::chrono::seconds kChannelInterval{60};
inline constexpr std::chrono::seconds kFirstUpdateDelay{30};
inline constexpr std::chrono::seconds kUpdateInterval{3600};
inline constexpr std::string_view kChannelFile = "updater_channel";
inline constexpr std::string_view kDefaultChannel = "latest";

// Where the update tasks get their folder and their pause; tests replace them.
struct ChannelSources {
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir = os::app_data_dir;
  shell::SleepFn sleep = shell::real_sleep();
};

// Whether this process's effective ids may create files in folder.
bool folder_writable_by_this_process(const std::filesystem::path& folder);

// What the update rounds depend on outside the process; tests replace them.
struct UpdateSources {
  // The channel's manifest (app::updater_manifest_url); none: Config's UPDATE_URL.
  std::function<std::optional<std::vector<std::string>>()> manifest_url;
  std::vector<std::string> endpoints;  // the compiled-in default manifest
  std::string pubkey;                  // the compiled-in release key
  std::string current_version;
  std::function<bool()> per_user_install;
  std::function<bool()> elevated;  // root, set-id or any secure-execution start
  std::function<std::expected<std::filesystem::path, std::string>()> target;  // the program file
  // Whether this process may create files in the folder (the program file's).
  std::function<bool(const std::filesystem::path& folder)> folder_writable = folder_writable_by_this_process;
  std::filesystem::path running{kRunningProgram};                              // the program that runs
  // The folder of the trial record (the application-data folder).
  std::function<std::expected<std::filesystem::path, std::string>()> state_dir;
  // Whether this program is itself still on trial: no round installs before its trial is over.
  std::function<bool()> on_trial = [] { return false; };
  // Does not return in the program unless the new program could not be started: why. (A test
  // stand-in returns nothing for a restart that took place.)
  std::function<std::optional<std::string>()> restart;
  std::chrono::seconds first_delay = kFirstUpdateDelay;  // before the first round
  std::chrono::seconds interval = kUpdateInterval;       // between rounds
  cms::LowSpeed download_floor = kDownloadFloor;
  shell::SleepFn sleep = shell::real_sleep();
};

// The program's own: the manifest URL of the channel file, the built-in settings, the running
// version and program file, is_per_user_install, the process's ids and shell_restart.
UpdateSources default_update_sources();

// Whether this process runs elevated: effective user root, effective ids that differ from the
// real ones, or a secure-execution start (file capabilities, set-id, a security module's say).
bool process_elevated();

// sources.first_delay (and the rest of this program's own trial), then the leftovers of an
// interrupted install are removed, then one round and sources.interval after the end of each. A
// successful install ends the process through sources.restart; when the new program does not
// take over, its ".next" file goes, one failed try is counted (the last one gives the release
// up), one error names it, and this process runs on.
shell::Task<void> update_loop(shell::App app, UpdateSources sources);

// One round: check, and install a newer release when this install may and the release has not
// been given up here before.
shell::Task<void> update_round(const shell::App& app, const UpdateSources& sources);

// The CMS's answer as a channel word: trimmed, stripped of surrounding double quotes, ASCII
// lower case (so "\"Beta\"" and "beta" are the same word).
std::string channel_word(std::string_view body);

// One round at once, then one kChannelInterval after the end of each. Never returns.
shell::Task<void> update_channel_task(shell::App app, ChannelSources sources);

// One round: asks the CMS (only with a stored activation code) and, when the word differs from
// the file's, replaces the file. The arguments must outlive the task.
shell::Task<void> update_channel_round(const shell::App& app, const ChannelSources& sources);

// Record or forget the version the update loop found but would not install; nothing when
// PendingBlockedUpdate is not registered.
void set_pending_blocked_update(const shell::App& app, const std::string& version);
void clear_pending_blocked_update(const shell::App& app);

}  // namespace services
