#pragma once
// What the asset stage remembers for the life of the process: the digest of each file it has
// looked at, with the size, times and inode it had then, so an unchanged file is not read again
// on every pass; and the files it took although their digest did not match the CMS's, so such a
// file is fetched at most once per process. Safe to use from several download tasks at once.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace content_sync {

class AssetMemory {
 public:
  // The MD5 of the file at path as upper-case hex, read again only when its size, modification
  // time, change time or inode differ from the last look; none when it cannot be read.
  std::optional<std::string> md5_of(const std::filesystem::path& path);
  // The digest of a file just put in place, so the next look does not read it.
  void remember(const std::filesystem::path& path, const std::string& md5);

  // Notes that the CMS served a body with digest `got` for dest where it announced `expected`;
  // true when the body it served before for the same file and digest was the same.
  bool served_again(const std::filesystem::path& dest, const std::string& expected, const std::string& got);

  // A file taken with a digest other than expected.
  void accept_mismatch(const std::filesystem::path& dest, const std::string& expected);
  bool accepted_mismatch(const std::filesystem::path& dest, const std::string& expected) const;

  // Forgets every file whose path is not in keep.
  void retain(const std::unordered_set<std::string>& keep);

  std::size_t size() const;

 private:
  struct Seen {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    std::string md5;
  };
  mutable std::mutex mutex_;  // guards both maps; never held while a file is read
  std::unordered_map<std::string, Seen> seen_;
  std::set<std::string> mismatches_;  // dest, "\n", expected digest in lower case
  std::unordered_map<std::string, std::string> served_;  // the same key: the digest served last
};

}  // namespace content_sync
