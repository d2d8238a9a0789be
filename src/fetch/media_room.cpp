/*
 * Measures a media-cache folder and trims it. folder_bound sizes the bound from the file system's
 * free space plus what folder_bytes finds already held. make_room walks the same tree, sums what
 * every file but own takes, and hands candidates to remove() in order of access time, as set by
 * mark_used, until wanted fits. Its return is the room own may grow into.
 */
#include "fetch/media_room.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace fetch {

namespace fs = std::filesystem;

namespace {

// A live download writes at least every couple of minutes (the second handle's idle bound).
constexpr std::time_t kLeftoverPartSeconds = 3600;

struct Held {
  fs::path path;
  std::uint64_t bytes = 0;
  // A leftover part file gets {0, 0}, which sorts before every real access time.
  std::pair<std::time_t, long> used;  // access time; a leftover part file sorts first
};

}  // namespace

void mark_used(const fs::path& copy) {
  // Sets only the access time to now; UTIME_OMIT leaves the modification time untouched.
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  (void)::utimensat(AT_FDCWD, copy.c_str(), times, 0);
}

std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // Allocated blocks, not st_size, so the count matches the disk space actually taken.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

std::uint64_t folder_bound(const fs::path& base, std::uint64_t cap, unsigned share_percent) {
  const std::uint64_t held = folder_bytes(base);
  struct statvfs fsinfo {};
  if (::statvfs(base.c_str(), &fsinfo) != 0) return 0;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(fsinfo.f_bavail) * fsinfo.f_frsize;
  // Dividing before multiplying keeps the product from overflowing. Example: 10 GB free plus 2 GB
  // held, at 25 percent, gives 3 GB, then capped at cap.
  return std::min(cap, (free_bytes + held) / 100 * share_percent);
}

std::uint64_t make_room(const fs::path& base, std::uint64_t bound, std::uint64_t wanted, const fs::path& own,
                        const std::function<bool(const fs::path&)>& remove) {
  const std::time_t now = std::time(nullptr);
  std::uint64_t others = 0;
  std::vector<Held> candidates;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || it->path() == own) continue;
    const std::uint64_t bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    others += bytes;
    if (it->path().extension() == ".part") {
      // A fresh part file still counts toward others but is never offered for removal.
      if (now - st.st_mtim.tv_sec > kLeftoverPartSeconds) candidates.push_back({it->path(), bytes, {0, 0}});
      continue;
    }
    candidates.push_back({it->path(), bytes, {st.st_atim.tv_sec, st.st_atim.tv_nsec}});
  }
  if (others + wanted > bound) {
    std::sort(candidates.begin(), candidates.end(), [](const Held& a, const Held& b) { return a.used < b.used; });
    for (const Held& h : candidates) {
      if (others + wanted <= bound) break;
      // A file that remove() declines keeps counting, so the room returned may stay below wanted.
      if (remove(h.path)) others -= std::min(others, h.bytes);
    }
  }
  // Example: bound 100 and others 70 leave 30 for own; if others exceed bound, the result is 0.
  return bound > others ? bound - others : 0;
}

}  // namespace fetch
