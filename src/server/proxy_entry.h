#pragma once
// One entry of the content proxy's disk cache: the body "<key>.bin" and its record "<key>.json"
// in the cache folder. A record is written only after its body is in place, and both under
// temporary names moved into place, so a reader never finds a record beside a half body.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/proxy_cache.h"

namespace server {

// What the host said identifies the body it sent (ETag, Last-Modified): asked again with them,
// it answers 304 while the body is the same. Empty when it said nothing.
struct Validators {
  std::string etag, last_modified;
  bool any() const { return !etag.empty() || !last_modified.empty(); }
  bool operator==(const Validators&) const = default;
};

// One cache entry's record: "<key>.json" beside the body "<key>.bin".
struct CacheMeta {
  std::string content_type;
  std::uint16_t status = 0;
  std::uint64_t fetched_at = 0;  // seconds since the Unix epoch
  Validators validators{};
  bool operator==(const CacheMeta&) const = default;
};

// {"content_type":…,"status":…,"fetched_at":…} without white space, then "etag" and
// "last_modified" when the host gave them; none when a text cannot be written as JSON text.
std::optional<std::string> write_cache_meta(const CacheMeta& meta);
// The record, or none unless text is an object with the first three keys of their types (the
// validators, when there, texts).
std::optional<CacheMeta> read_cache_meta(std::string_view text);

// SHA-256 of the upstream URL as 64 lower-case hex digits.
std::string proxy_cache_key(std::string_view upstream_url);

// Whether an entry fetched at fetched_at may be served at now (seconds since the epoch): its date
// lies less than ttl from now either way, so a clock stepped back a little keeps the cache and
// one dated far ahead is not fresh for ever.
bool entry_fresh(const CacheMeta& meta, std::uint64_t now, std::uint64_t ttl);

// Seconds since the epoch now; 0 before it.
std::uint64_t unix_seconds_now();

// The paths of key's two files in dir.
struct EntryPaths {
  std::filesystem::path body, meta;
};
EntryPaths entry_paths(const std::filesystem::path& dir, const std::string& key);

// A file descriptor closed with its owner.
class OpenFile {
 public:
  explicit OpenFile(int fd = -1) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int release();
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Hit {
  unsigned status;  // 100 to 999; any other stored value reads as 200
  std::string content_type;
  OpenFile body;
  std::uint64_t size;
};

// An entry whose life is over but whose host gave validators: it may be renewed.
struct Stale {
  CacheMeta meta;
};

struct Found {
  std::optional<Hit> hit;      // fresh
  std::optional<Stale> stale;  // expired, with validators and its body there
};

// Blocking: the entry when its record parses, it is fresh and its body (a plain file) can be
// opened; it is then the most recently used. An expired one that can be renewed is stale.
Found look_up_entry(ProxyCache& cache, const std::string& key, std::uint64_t ttl);
// Blocking: the entry whatever its age (one just renewed).
std::optional<Hit> open_entry(ProxyCache& cache, const std::string& key);
// Blocking: the host said the stale body is still its own: the record is dated now (with the
// validators it gave now, or the old ones) and the body counts as just written and used.
bool renew_entry(ProxyCache& cache, const std::string& key, const Stale& stale, const Validators& now);

// Blocking: writes one entry under temporary names unique to this store and renames them into
// place, the record only after the body, so a record never stands beside a body that another
// store wrote halfway. A body that cannot be written takes the old record with it. Nothing is
// logged.
void store_proxy_cache_entry(const std::filesystem::path& dir, const std::filesystem::path& body_path,
                             std::string_view body, std::string_view content_type, std::uint16_t status,
                             const std::filesystem::path& meta_path, const Validators& validators = {});

// Blocking: a temporary name beside path, unique to one writer.
std::filesystem::path temporary_beside(const std::filesystem::path& path);

// Blocking: the record of a body already moved into place (under temporary name, then renamed).
bool write_record(const std::filesystem::path& meta_path, std::string_view content_type, std::uint16_t status,
                  const Validators& validators = {});

}  // namespace server
