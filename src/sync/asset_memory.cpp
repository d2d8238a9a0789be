/*
 * Remembers, for the life of one object, the digest of each file it has hashed, keyed by path
 * string together with a stat fingerprint, so an unchanged file is served from the map. It also
 * keeps a set of accepted digest mismatches and the last digest served per mismatch, both keyed by
 * dest, a newline and the expected digest in lower case. One mutex guards all three containers,
 * but it is released while a file is hashed. retain prunes all three by the path part of their
 * keys.
 */
#include "sync/asset_memory.h"

#include <sys/stat.h>

#include "util/digest.h"
#include "util/quoted.h"

namespace content_sync {

namespace {

// A failed stat gives no value, so a missing file yields no digest and is not cached.
std::optional<struct stat> stat_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Seconds and nanoseconds folded into one count; for example, 2 s and 5 ns give 2000000005.
std::int64_t ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Only the letters a to f change and digits stay as they are, so "9af0" becomes "9AF0", matching
// the case of stored digests.
std::string upper(std::string hex) {
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}

// The expected digest is lower-cased, so "ABC" and "abc" give the same key for one dest.
std::string mismatch_key(const std::filesystem::path& dest, const std::string& expected) {
  return dest.string() + "\n" + util::ascii_lower(expected);
}

}  // namespace

std::optional<std::string> AssetMemory::md5_of(const std::filesystem::path& path) {
  const auto before = stat_of(path);
  if (!before) return std::nullopt;
  const std::string key = path.string();
  {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(key);
    if (it != seen_.end()) {
      const Seen& s = it->second;
      // A cache hit needs size, both times, inode and device to match; otherwise the file is
      // hashed again.
      if (s.size == static_cast<std::uint64_t>(before->st_size) && s.mtime_ns == ns(before->st_mtim) &&
          s.ctime_ns == ns(before->st_ctim) && s.inode == before->st_ino && s.device == before->st_dev)
        return s.md5;
    }
  }
  // Hashed without the lock, so other callers are not blocked during the read.
  auto digest = util::md5_file(path);
  if (!digest) return std::nullopt;
  const std::string md5 = upper(*digest);
  // Kept only when the file did not change while it was read.
  const auto after = stat_of(path);
  if (after && after->st_size == before->st_size && ns(after->st_mtim) == ns(before->st_mtim) &&
      ns(after->st_ctim) == ns(before->st_ctim) && after->st_ino == before->st_ino) {
    std::lock_guard lock(mutex_);
    // Stored with the second stat's values, which equal the first on every compared field.
    seen_[key] = Seen{static_cast<std::uint64_t>(after->st_size), ns(after->st_mtim), ns(after->st_ctim),
                      after->st_ino, after->st_dev, md5};
  }
  // The digest is returned even when the file changed during the read and so was not cached.
  return md5;
}

void AssetMemory::remember(const std::filesystem::path& path, const std::string& md5) {
  const auto st = stat_of(path);
  if (!st) return;
  std::lock_guard lock(mutex_);
  // The given digest is upper-cased, so a lower-case digest from the caller matches later cache
  // hits.
  seen_[path.string()] = Seen{static_cast<std::uint64_t>(st->st_size), ns(st->st_mtim), ns(st->st_ctim), st->st_ino,
                              st->st_dev, upper(md5)};
}

bool AssetMemory::served_again(const std::filesystem::path& dest, const std::string& expected, const std::string& got) {
  std::lock_guard lock(mutex_);
  // On the first call for a key, operator[] creates an empty entry, so the result is false for any
  // non-empty digest.
  std::string& last = served_[mismatch_key(dest, expected)];
  const bool again = last == util::ascii_lower(got);
  // Stores the new digest either way, so only two consecutive equal bodies count as served again.
  last = util::ascii_lower(got);
  return again;
}

void AssetMemory::accept_mismatch(const std::filesystem::path& dest, const std::string& expected) {
  std::lock_guard lock(mutex_);
  mismatches_.insert(mismatch_key(dest, expected));
}

bool AssetMemory::accepted_mismatch(const std::filesystem::path& dest, const std::string& expected) const {
  std::lock_guard lock(mutex_);
  return mismatches_.contains(mismatch_key(dest, expected));
}

void AssetMemory::retain(const std::unordered_set<std::string>& keep) {
  std::lock_guard lock(mutex_);
  std::erase_if(seen_, [&](const auto& entry) { return !keep.contains(entry.first); });
  // The key's text before the newline is the dest path, which is what keep holds.
  std::erase_if(mismatches_, [&](const std::string& key) { return !keep.contains(key.substr(0, key.find('\n'))); });
  std::erase_if(served_, [&](const auto& entry) { return !keep.contains(entry.first.substr(0, entry.first.find('\n'))); });
}

std::size_t AssetMemory::size() const {
  std::lock_guard lock(mutex_);
  // Counts only cached digests, not mismatch or served entries.
  return seen_.size();
}

}  // namespace content_sync
