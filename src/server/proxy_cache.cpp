/*
 * Keeps an in-memory count of the proxy's disk cache, built from the folder by the first locked
 * call, and trims the cache to a bound worked out from the file system's free space. entries_ maps
 * each key to its size and order number, and by_order_ maps order numbers back to keys, so its
 * first item is the least recently used. stored and reserve add to the count and then call
 * make_room, which drops entries from the front of by_order_ until held_ plus growing_ fits. used
 * only moves a key to the back of the order.
 */
#include "server/proxy_cache.h"

#include <algorithm>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "logging/log.h"

namespace server {

namespace fs = std::filesystem;

namespace {

auto logger() { return logging::get("vorlinax_app_lib::proxy"); }

constexpr std::string_view kBody = ".bin";
constexpr std::string_view kRecord = ".json";

// The key of an entry's file name: 64 lower-case hex digits before ".bin" or ".json".
std::optional<std::string> key_of(std::string_view name) {
  std::string_view stem;
  if (name.ends_with(kBody)) stem = name.substr(0, name.size() - kBody.size());
  else if (name.ends_with(kRecord)) stem = name.substr(0, name.size() - kRecord.size());
  else return std::nullopt;
  // Only 64 lower-case hex digits make a key, so ".tmp" files and other names are never counted.
  if (stem.size() != 64 || !std::all_of(stem.begin(), stem.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  return std::string(stem);
}

// The space a file takes on disk; 0 when it is not there.
std::uint64_t disk_bytes(const fs::path& path, timespec* accessed = nullptr) {
  struct stat st {};
  // lstat does not follow links, so a symlink or a folder counts 0. The size is the space the file
  // takes on disk, not its length.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (accessed) *accessed = st.st_atim;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

fs::path proxy_cache_dir(const fs::path& slides_dir) {
  const fs::path parent = slides_dir.parent_path();
  return parent.empty() ? slides_dir / "proxy-cache" : parent / "proxy-cache";
}

ProxyCache::ProxyCache(fs::path dir, ProxyCacheBound bound) : dir_(std::move(dir)), bound_(bound) {}

void ProxyCache::set_bound(ProxyCacheBound bound) {
  std::lock_guard lock(mutex_);
  bound_ = bound;
}

std::uint64_t ProxyCache::entry_bytes(const std::string& key) const {
  return disk_bytes(dir_ / (key + std::string(kBody))) + disk_bytes(dir_ / (key + std::string(kRecord)));
}

void ProxyCache::count(const std::string& key, std::uint64_t bytes, std::uint64_t order) {
  // When a key is counted again, its old size and order are taken out first, so held_ and
  // by_order_ hold it once.
  auto [it, fresh] = entries_.try_emplace(key);
  if (!fresh) {
    held_ -= it->second.bytes;
    by_order_.erase(it->second.order);
  }
  it->second = {bytes, order};
  held_ += bytes;
  by_order_.emplace(order, key);
}

void ProxyCache::drop(const std::string& key) {
  ::unlink((dir_ / (key + std::string(kBody))).c_str());
  ::unlink((dir_ / (key + std::string(kRecord))).c_str());
  // Both files are unlinked before the lookup, so files that were never counted still go.
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  held_ -= it->second.bytes;
  by_order_.erase(it->second.order);
  entries_.erase(it);
}

void ProxyCache::load() {
  if (loaded_) return;
  // loaded_ is set before the listing, so a folder that cannot be opened is not retried and the
  // count starts empty.
  loaded_ = true;
  std::unique_ptr<DIR, DirClose> listing(::opendir(dir_.c_str()));
  if (!listing) return;
  struct Found {
    std::string key;
    timespec accessed{};
  };
  std::vector<Found> found;
  std::unordered_map<std::string, bool> seen;
  while (const dirent* item = ::readdir(listing.get())) {
    auto key = key_of(item->d_name);
    if (!key || !seen.try_emplace(*key, true).second) continue;
    Found f{*key, {}};
    // The body's access time is used, or the record's when there is no body. Sorting oldest first
    // and numbering in that order rebuilds the order that was in place before the restart.
    if (disk_bytes(dir_ / (*key + std::string(kBody)), &f.accessed) == 0)
      (void)disk_bytes(dir_ / (*key + std::string(kRecord)), &f.accessed);
    found.push_back(std::move(f));
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.accessed.tv_sec != b.accessed.tv_sec ? a.accessed.tv_sec < b.accessed.tv_sec
                                                  : a.accessed.tv_nsec < b.accessed.tv_nsec;
  });
  for (const Found& f : found) count(f.key, entry_bytes(f.key), next_order_++);
}

std::uint64_t ProxyCache::bound_locked() const {
  struct statvfs fsinfo {};
  // If the folder does not exist yet, its parent's file system is asked instead. When both calls
  // fail the bound is 0, so every store is dropped and every reserve refused.
  if (::statvfs(dir_.c_str(), &fsinfo) != 0 && ::statvfs(dir_.parent_path().c_str(), &fsinfo) != 0) return 0;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(fsinfo.f_bavail) * fsinfo.f_frsize;
  // The cache's own bytes count as room it may keep. Dividing before multiplying keeps the product
  // in range. For example, 50 GiB free, 100 MiB held and 10% gives about 5 GiB, which the min then
  // cuts to the 256 MiB default.
  const std::uint64_t share = (free_bytes + held_) / 100 * bound_.percent_of_room;
  return std::min(bound_.max_bytes, share);
}

void ProxyCache::stored(const std::string& key) {
  std::lock_guard lock(mutex_);
  load();
  const std::uint64_t bytes = entry_bytes(key);
  // Size 0 means both files are already gone.
  if (bytes == 0) {
    drop(key);  // another store or a cleanup took it meanwhile
    return;
  }
  count(key, bytes, next_order_++);
  const std::uint64_t bound = bound_locked();
  std::uint64_t dropped = 0;
  if (bytes > bound) {
    drop(key);
    ++dropped;
  }
  make_room(bound, dropped);
}

bool ProxyCache::reserve(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  load();
  const std::uint64_t bound = bound_locked();
  // The test is written as a subtraction so growing_ + bytes cannot overflow. For example, with a
  // bound of 256 MiB, 200 MiB growing and a request for 100 MiB, 200 > 156, so it is refused.
  if (bytes > bound || growing_ > bound - bytes) return false;
  growing_ += bytes;
  make_room(bound, 0);
  return true;
}

void ProxyCache::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped at zero, so a release larger than what was reserved cannot wrap.
  growing_ -= std::min(growing_, bytes);
}

void ProxyCache::make_room(std::uint64_t bound, std::uint64_t dropped) {
  while (held_ + growing_ > bound && !by_order_.empty()) {
    // The key is copied because drop erases the map item it points into. When by_order_ is empty
    // the loop ends, even if the growing copies alone still pass the bound.
    drop(std::string(by_order_.begin()->second));
    ++dropped;
  }
  if (dropped == 0) return;
  std::optional<std::uint64_t> line;
  for (std::uint64_t i = 0; i < dropped; ++i)
    if (auto due = throttle_.note(std::chrono::steady_clock::now())) line = due;
  if (line)
    logger()->info("proxy cache: {} entries dropped to stay within {} bytes since the last such line "
                   "(least recently used first)",
                   *line, bound);
}

void ProxyCache::used(const std::string& key) {
  const fs::path body = dir_ / (key + std::string(kBody));
  // Kept in the file as well, so the order survives a restart.
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  (void)::utimensat(AT_FDCWD, body.c_str(), times, AT_SYMLINK_NOFOLLOW);
  std::lock_guard lock(mutex_);
  load();
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  by_order_.erase(it->second.order);
  it->second.order = next_order_++;
  by_order_.emplace(it->second.order, key);
}

void ProxyCache::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  load();
  drop(key);
}

std::uint64_t ProxyCache::bound_now() {
  std::lock_guard lock(mutex_);
  load();
  return bound_locked();
}

std::uint64_t ProxyCache::held() {
  std::lock_guard lock(mutex_);
  load();
  return held_ + growing_;
}

}  // namespace server
