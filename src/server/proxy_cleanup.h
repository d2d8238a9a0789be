#pragma once
// The proxy-cache cleanup: a task started once at set-up that, 60 s after the start and then
// 3600 s after the end of each pass, deletes every file in "<app data>/proxy-cache" last
// modified longer than the maximum age ago. Log target "vorlinax_app_lib::proxy".

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "os/folders.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "util/clock.h"

namespace server {

inline constexpr std::chrono::seconds kProxyCacheMaxAge{86'400};
inline constexpr std::chrono::seconds kProxyCleanupFirstDelay{60};
inline constexpr std::chrono::seconds kProxyCleanupInterval{3600};

// Where the task gets its folder, its time and its pauses; tests replace them.
struct ProxyCleanupSources {
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir = os::app_data_dir;
  util::Clock clock = util::system_clock();
  shell::SleepFn sleep = shell::real_sleep();
};

// Blocking: one pass over dir. Each entry is judged by its own metadata (a link is not
// followed); one whose age at now is longer than max_age is unlinked (a folder, which cannot
// be, stays). A folder that cannot be listed removes nothing. Returns how many went.
std::size_t remove_stale_entries(const std::filesystem::path& dir, util::SysTime now, std::chrono::nanoseconds max_age);

// Runs until the process ends; only a folder that cannot be resolved ends it, with the warn
// line "proxy cleanup: app_data_dir: {}". A pass that removed something logs
// "proxy cache cleanup: removed {} stale entries".
shell::Task<void> proxy_cache_cleanup(shell::App app, std::chrono::nanoseconds max_age, ProxyCleanupSources sources = {});

// Set-up's step: the task with kProxyCacheMaxAge.
void start_proxy_cache_cleanup(const shell::App& app);

}  // namespace server
