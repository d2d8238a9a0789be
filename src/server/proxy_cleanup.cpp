#include "server/proxy_cleanup.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/log.h"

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

}  // namespace

std::size_t remove_stale_entries(const fs::path& dir, util::SysTime now, std::chrono::nanoseconds max_age) {
  std::unique_ptr<DIR, DirClose> listing(::opendir(dir.c_str()));
  if (!listing) return 0;
  const int fd = ::dirfd(listing.get());
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  std::size_t removed = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) break;  // the end, or an error that ends this pass
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto modified = since_epoch(st.st_mtim);
    const auto age = now_ns > modified ? now_ns - modified : std::chrono::nanoseconds::zero();
    if (age <= max_age) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

shell::Task<void> proxy_cache_cleanup(shell::App app, std::chrono::nanoseconds max_age, ProxyCleanupSources sources) {
  co_await sources.sleep(kProxyCleanupFirstDelay);
  for (;;) {
    const auto data_dir = sources.app_data_dir();
    if (!data_dir) {
      logger()->warn("proxy cleanup: app_data_dir: {}", data_dir.error());
      co_return;
    }
    auto pass = [cache = *data_dir / "proxy-cache", now = sources.clock(), max_age] {
      return remove_stale_entries(cache, now, max_age);
    };
    const std::size_t removed = co_await app.runtime().blocking(std::move(pass));
    if (removed > 0) logger()->info("proxy cache cleanup: removed {} stale entries", removed);
    co_await sources.sleep(kProxyCleanupInterval);
  }
}

void start_proxy_cache_cleanup(const shell::App& app) {
  app.runtime().spawn("proxy_cache_cleanup", proxy_cache_cleanup(app, kProxyCacheMaxAge));
}

}  // namespace server
