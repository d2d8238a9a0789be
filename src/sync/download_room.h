#pragma once
// The room that downloads have under "slides". A download looks at it before it writes a body
// of announced length; after one found the disk full, downloads wait (the asset stage starts
// none) until a file is freed there (the room grew) or an hour has passed, so a file that cannot
// fit is not fetched again and again. Safe to use from several download tasks at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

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

 private:
  struct Full {
    std::chrono::steady_clock::time_point at;
    std::uint64_t room = 0;
  };
  const Measure measure_;
  const Now now_;
  std::mutex mutex_;  // guards full_; never held while the room is measured
  std::optional<Full> full_;
};

// A file freed: the room grew by more than this since the disk filled up.
inline constexpr std::uint64_t kRoomFreed = 1 << 20;
inline constexpr std::chrono::hours kFullDiskWait{1};

}  // namespace content_sync
