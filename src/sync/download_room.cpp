/*
 * Measures free space with statvfs through a replaceable measure function and keeps two kinds of
 * state under one mutex: a disk-wide full mark that pauses every download, and a per-file map of
 * refused bodies that holds back only those files. Each query measures without the lock, then
 * locks again and checks the state a second time, because another task may have cleared it in the
 * meantime. A mark or entry is dropped once the room grows enough or kFullDiskWait has passed.
 */
#include "sync/download_room.h"

#include <cerrno>

#include <sys/statvfs.h>

namespace content_sync {

// Walks up from dir until statvfs succeeds. Any error other than ENOENT ends the walk with none,
// and so does reaching the root, whose parent is itself.
std::optional<std::uint64_t> DownloadRoom::free_bytes(const std::filesystem::path& dir) {
  // A folder not made yet lies on the file system of its nearest existing parent.
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    struct statvfs fs {};
    if (::statvfs(at.c_str(), &fs) == 0) return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (errno != ENOENT || at == at.parent_path()) break;
  }
  return std::nullopt;
}

bool DownloadRoom::fits(const std::filesystem::path& dir, std::uint64_t bytes) const {
  const auto room = measure_(dir);
  // When the room is unknown, no body is refused.
  return !room || bytes <= *room;
}

bool DownloadRoom::note_full(const std::filesystem::path& dir) {
  // An unknown room is recorded as 0, so any later measured room above kRoomFreed ends the wait.
  const std::uint64_t room = measure_(dir).value_or(0);
  std::lock_guard lock(mutex_);
  const bool first = !full_;
  full_ = Full{now_(), room};
  return first;
}

bool DownloadRoom::waiting(const std::filesystem::path& dir) {
  {
    std::lock_guard lock(mutex_);
    if (!full_) return false;
  }
  const auto room = measure_(dir);
  std::lock_guard lock(mutex_);
  if (!full_) return false;
  // Example: if the disk filled at 10 MiB free, the wait ends only once more than 11 MiB (10 MiB
  // plus kRoomFreed) is free.
  const bool freed = room && *room > full_->room + kRoomFreed;
  if (freed || now_() - full_->at >= kFullDiskWait) {
    full_.reset();
    return false;
  }
  return true;
}

bool DownloadRoom::short_of_room(const std::filesystem::path& dir) const {
  const auto room = measure_(dir);
  return room && *room < kRoomFloor;
}

void DownloadRoom::hold_back(const std::string& key, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  // Files no longer asked for are forgotten with the hour.
  std::erase_if(refused_, [&](const auto& e) { return now - e.second.at >= kFullDiskWait; });
  refused_[key] = Refused{now, bytes};
}

bool DownloadRoom::held_back(const std::filesystem::path& dir, const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    if (!refused_.contains(key)) return false;
  }
  const auto room = measure_(dir);
  std::lock_guard lock(mutex_);
  const auto it = refused_.find(key);
  if (it == refused_.end()) return false;
  // A file stops being held back when the room can no longer be measured, when its announced size
  // now fits, or after kFullDiskWait.
  if (!room || *room >= it->second.bytes || now_() - it->second.at >= kFullDiskWait) {
    refused_.erase(it);
    return false;
  }
  return true;
}

}  // namespace content_sync
