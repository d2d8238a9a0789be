/*
 * Deletes old files from the proxy-cache folder under the app data folder at a fixed interval,
 * running each pass on the blocking pool. A pass reads the folder once. A record that has expired
 * and has no validators goes together with its body. A ".tmp" file older than
 * kProxyTemporaryMaxAge goes unless a copy for its key is still filling. Any other file whose
 * modification time is older than max_age also goes. When the proxy's ProxyCache keeps this same
 * folder, it is told of each key that is removed.
 */
#include "server/proxy_cleanup.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config.h"
#include "logging/log.h"
#include "server/local_server_state.h"
#include "server/proxy.h"
#include "util/files.h"

namespace server {

namespace fs = std::filesystem;

namespace {

auto logger() { return logging::get("vorlinax_app_lib::proxy"); }

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::chrono::nanoseconds since_epoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The key of a cache file's name ("<key>.bin", "<key>.json"); none for anything else.
std::optional<std::string> entry_key(std::string_view name) {
  for (std::string_view suffix : {std::string_view(".bin"), std::string_view(".json")})
    if (name.ends_with(suffix) && name.size() == 64 + suffix.size()) return std::string(name.substr(0, 64));
  return std::nullopt;
}

// The key of a temporary file's name ("<key>.bin.<hex>.tmp" and the like); empty for none.
std::string_view temporary_key(std::string_view name) {
  if (!name.ends_with(".tmp")) return {};
  // For example, the 64-digit key followed by ".bin.ab12.tmp" gives the key. The character right
  // after the key must be ".".
  return name.size() > 64 && name[64] == '.' ? name.substr(0, 64) : std::string_view();
}

// Whether a record says its entry has expired (dated at least its lifetime from now) and cannot
// be renewed: one with validators is only asked about again, at no body cost.
bool record_expired(const fs::path& record, std::uint64_t now_seconds, std::uint64_t ttl) {
  auto text = util::read_file(record);
  // A record that cannot be read or parsed counts as not expired, so only the age rule can remove
  // it.
  if (!text) return false;
  auto meta = read_cache_meta(*text);
  if (!meta) return false;
  return !entry_fresh(*meta, now_seconds, ttl) && !meta->validators.any();
}

}  // namespace

std::size_t remove_stale_entries(const fs::path& dir, util::SysTime now, std::chrono::nanoseconds max_age,
                                 std::optional<std::uint64_t> ttl, ProxyCache* cache, const ProxyCopies* copies) {
  std::unique_ptr<DIR, DirClose> listing(::opendir(dir.c_str()));
  if (!listing) return 0;
  const int fd = ::dirfd(listing.get());
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // A clock set before the epoch is clamped to 0 seconds.
  const auto now_seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now_ns).count());
  std::size_t removed = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) break;  // the end, or an error that ends this pass
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto key = entry_key(name);
    // The record is removed, then its body, and each file removed is counted.
    if (ttl && key && name.ends_with(".json") && S_ISREG(st.st_mode) &&
        record_expired(dir / name, static_cast<std::uint64_t>(now_seconds), *ttl)) {
      if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
      if (::unlinkat(fd, (*key + ".bin").c_str(), 0) == 0) ++removed;
      if (cache) cache->remove(*key);
      continue;
    }
    const auto modified = since_epoch(st.st_mtim);
    // A modification time in the future counts as age zero.
    const auto age = now_ns > modified ? now_ns - modified : std::chrono::nanoseconds::zero();
    // A cut fill's copy counts toward no bound: it goes once no write can still be at it.
    if (name.ends_with(".tmp") && S_ISREG(st.st_mode) && age > kProxyTemporaryMaxAge) {
      const std::string_view part_key = temporary_key(name);
      const bool in_flight = copies && !part_key.empty() && copies->find(std::string(part_key));
      if (!in_flight && ::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
      continue;
    }
    // unlinkat with flag 0 does not remove folders, so a folder inside is never removed.
    if (age <= max_age) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) {
      ++removed;
      // cache->remove unlinks both of the entry's files. The other file, if read later in this
      // pass, then fails fstatat and is skipped.
      if (cache && key) cache->remove(*key);
    }
  }
  return removed;
}

std::size_t remove_temporary_copies(const fs::path& dir) {
  std::unique_ptr<DIR, DirClose> listing(::opendir(dir.c_str()));
  if (!listing) return 0;
  const int fd = ::dirfd(listing.get());
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!std::string_view(entry->d_name).ends_with(".tmp")) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

shell::Task<void> proxy_cache_cleanup(shell::App app, std::chrono::nanoseconds max_age, ProxyCleanupSources sources) {
  // The first pass waits kProxyCleanupFirstDelay. Each pass reads the data folder again, and a
  // failure to get it ends the task for good.
  co_await sources.sleep(kProxyCleanupFirstDelay);
  for (;;) {
    const auto data_dir = sources.app_data_dir();
    if (!data_dir) {
      logger()->warn("proxy cleanup: app_data_dir: {}", data_dir.error());
      co_return;
    }
    const fs::path dir = *data_dir / "proxy-cache";
    const auto* config = app.try_state<app::Config>();
    // Without a Config there is no ttl, so only the age rules apply.
    const std::optional<std::uint64_t> ttl =
        config ? std::optional<std::uint64_t>(config->proxy_ttl_seconds) : std::nullopt;
    // The proxy's own count of the cache learns of what goes, when it keeps this folder.
    auto* server = app.try_state<LocalServerState>();
    const bool proxy_dir = server && server->proxy_cache.dir() == dir;
    ProxyCache* cache = proxy_dir ? &server->proxy_cache : nullptr;
    const ProxyCopies* copies = proxy_dir ? &server->proxy_copies : nullptr;
    // The time is read once per pass, and the pass captures its own copy of the path.
    auto pass = [dir, now = sources.clock(), max_age, ttl, cache, copies] {
      return remove_stale_entries(dir, now, max_age, ttl, cache, copies);
    };
    const std::size_t removed = co_await app.runtime().blocking(std::move(pass));
    if (removed > 0) logger()->info("proxy cache cleanup: removed {} stale entries", removed);
    co_await sources.sleep(kProxyCleanupInterval);
  }
}

void start_proxy_cache_cleanup(const shell::App& app) {
  // Uses kProxyCacheMaxAge and the default sources.
  app.runtime().spawn("proxy_cache_cleanup", proxy_cache_cleanup(app, kProxyCacheMaxAge));
}

}  // namespace server
