#pragma once
// The room that downloads have under "slides". A download looks at it before it writes a body
// of announced length. A body larger than the room is refused alone: that file is held back
// until the room could hold it or an hour has passed, the others go on. Only a disk that is
// really full (a write met ENOSPC/EDQUOT, or less than kRoomFloor is left) makes all downloads
// wait (the asset stage starts none) until a file is freed there (the room grew) or an hour has
// passed, so nothing is fetched again and again. Safe to use from several download tasks at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace content_sync {

class DownloadRoom {
 public:
  // The bytes free for the player's files on the file system of a folder; none when unknown.
  using Measure = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  static std::optional<std::uint64_t> free_bytes(const std::filesystem::path& dir);

  explicit DownloadRoom(Measure measure = free_bytes, Now now = std::chrono::steady_clock::now)
      : measure_(std::move(measure)), now_(std::move(now)) {}

  // Whether a body of `bytes` fits in dir now (true when the room is unknown).
  bool fits(const std::filesystem::path& dir, std::uint64_t bytes) const;
  // Notes that a download into dir found no room; true the first time, so the caller says it once.
  bool note_full(const std::filesystem::path& dir);
  // True while downloads wait after a full disk; the wait ends once dir has more room than
  // when it filled up, or an hour after.
  bool waiting(const std::filesystem::path& dir);

  // Whether less than kRoomFloor is left in dir: a refused body then means a full disk.
  bool short_of_room(const std::filesystem::path& dir) const;
  // Notes that the file `key` (its path and digest) was refused for want of room for `bytes`.
  void hold_back(const std::string& key, std::uint64_t bytes);
  // True while the file `key` is held back: the room is still short of what it announced and
  // the hour since has not passed.
  bool held_back(const std::filesystem::path& dir, const std::string& key);

 private:
  struct Full {
    std::chrono::steady_clock::time_point at;
    std::uint64_t room = 0;
  };
  struct Refused {
    std::chrono::steady_clock::time_point at;
    std::uint64_t bytes = 0;
  };
  const Measure measure_;
  const Now now_;
  std::mutex mutex_;  // guards full_ and refused_; never held while the room is measured
  std::optional<Full> full_;
  std::unordered_map<std::string, Refused> refused_;
};

// A file freed: the room grew by more than this since the disk filled up.
inline constexpr std::uint64_t kRoomFreed = 1 << 20;
inline constexpr std::chrono::hours kFullDiskWait{1};
// Less room than this left: the disk is full, whatever the refused file announced.
inline constexpr std::uint64_t kRoomFloor = 32u << 20;

}  // namespace content_sync
