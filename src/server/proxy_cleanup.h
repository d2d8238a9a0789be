#pragma once
// The proxy-cache cleanup: a task started once at set-up that, 60 s after the start and then
// 3600 s after the end of each pass, deletes from "<app data>/proxy-cache" every entry whose
// lifetime (PROXY_TTL_SECONDS) has passed (its record dated that far from the pass either way),
// every file last modified longer than the maximum age ago, and the temporary file of a write
// that no longer runs (a fill cut by the end of the process). Log target
// "vorlinax_app_lib::proxy".

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "os/folders.h"
#include "server/proxy_cache.h"
#include "server/proxy_copy.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "util/clock.h"

namespace server {

inline constexpr std::chrono::seconds kProxyCacheMaxAge{86'400};
inline constexpr std::chrono::seconds kProxyCleanupFirstDelay{60};
inline constexpr std::chrono::seconds kProxyCleanupInterval{3600};
// A temporary file ("….tmp") untouched this long belongs to no write that still runs, unless
// it is the copy of a fill in flight (which may wait for its host for longer).
inline constexpr std::chrono::seconds kProxyTemporaryMaxAge{600};

// Where the task gets its folder, its time and its pauses; tests replace them.
struct ProxyCleanupSources {
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir = os::app_data_dir;
  util::Clock clock = util::system_clock();
  shell::SleepFn sleep = shell::real_sleep();
};

// Blocking: one pass over dir. Each file is judged by its own metadata (a link is not
// followed); one whose age at now is longer than max_age is unlinked (a folder, which cannot
// be, stays). With a ttl, a cache record ("<key>.json") that says its entry has expired at now
// (dated at least ttl from now) goes with its body ("<key>.bin"). A temporary file ("*.tmp")
// older than kProxyTemporaryMaxAge goes unless copies has a fill in flight for its key. cache,
// when given, is told of every entry that went. A folder that cannot be listed removes nothing.
// Returns how many files went.
std::size_t remove_stale_entries(const std::filesystem::path& dir, util::SysTime now, std::chrono::nanoseconds max_age,
                                 std::optional<std::uint64_t> ttl = std::nullopt, ProxyCache* cache = nullptr,
                                 const ProxyCopies* copies = nullptr);

// Blocking: removes every temporary file ("*.tmp") in dir, the copies of fills a stop or a
// restart cut. Call it at start, before the server takes requests: no write can be at one then.
// Returns how many went.
std::size_t remove_temporary_copies(const std::filesystem::path& dir);

// Runs until the process ends; only a folder that cannot be resolved ends it, with the warn
// line "proxy cleanup: app_data_dir: {}". A pass that removed something logs
// "proxy cache cleanup: removed {} stale entries".
shell::Task<void> proxy_cache_cleanup(shell::App app, std::chrono::nanoseconds max_age, ProxyCleanupSources sources = {});

// Set-up's step: the task with kProxyCacheMaxAge.
void start_proxy_cache_cleanup(const shell::App& app);

}  // namespace server
