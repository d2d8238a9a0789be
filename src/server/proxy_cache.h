#pragma once
// The bound on the content proxy's disk cache. Each entry ("<key>.bin" and "<key>.json") counts
// with the space its two files take on disk, and each copy that fills with its whole length. After every store the cache is brought back within
// its bound, the least recently used entries (by their last hit or store) dropped first; an
// entry that alone passes the bound is dropped itself. The bound is a share of the room its file
// system has for it (free space plus what the cache holds), at most a fixed size. The order
// survives a restart through the body file's access time, set on every hit.
// Log target "vorlinax_app_lib::proxy": one info line at most a minute about dropped entries.
// Every method blocks (file-system work): call it from the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/event_throttle.h"

namespace server {

// "proxy-cache" beside the slides folder (inside it when it has no parent).
std::filesystem::path proxy_cache_dir(const std::filesystem::path& slides_dir);

struct ProxyCacheBound {
  std::uint64_t max_bytes = std::uint64_t{256} << 20;
  unsigned percent_of_room = 10;
};

class ProxyCache {
 public:
  explicit ProxyCache(std::filesystem::path dir, ProxyCacheBound bound = {});
  ProxyCache(const ProxyCache&) = delete;
  ProxyCache& operator=(const ProxyCache&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  void set_bound(ProxyCacheBound bound);

  // key's files were just written: counted as the most recent entry, then the cache is brought
  // within its bound.
  void stored(const std::string& key);
  // key was just served from the cache.
  void used(const std::string& key);
  // Removes key's two files (a failure is ignored).
  void remove(const std::string& key);

  // A copy of bytes begins to fill: it counts against the bound from now on, the least
  // recently used entries dropped to make room. False (nothing counted) when the copies that
  // fill would then pass the bound by themselves.
  bool reserve(std::uint64_t bytes);
  // The copy ended (whole and stored, or given up).
  void release(std::uint64_t bytes);

  // The bound as it stands now, and what the entries and the growing copies take.
  std::uint64_t bound_now();
  std::uint64_t held();

 private:
  struct Entry {
    std::uint64_t bytes = 0;
    std::uint64_t order = 0;
  };
  // All below with mutex_ held.
  void load();
  void count(const std::string& key, std::uint64_t bytes, std::uint64_t order);
  void drop(const std::string& key);
  std::uint64_t entry_bytes(const std::string& key) const;
  std::uint64_t bound_locked() const;
  void make_room(std::uint64_t bound, std::uint64_t dropped);

  const std::filesystem::path dir_;
  std::mutex mutex_;
  ProxyCacheBound bound_;
  bool loaded_ = false;
  std::unordered_map<std::string, Entry> entries_;
  std::map<std::uint64_t, std::string> by_order_;  // least recently used first
  std::uint64_t next_order_ = 0;
  std::uint64_t held_ = 0;     // the entries
  std::uint64_t growing_ = 0;  // the copies that fill, at their announced length
  util::EventThrottle throttle_;
};

}  // namespace server
