/*
 * Keeps each cache entry as two files named by its key: the body "<key>.bin" and a JSON record
 * "<key>.json" with the type, status, fetch time in Unix seconds and any validators. look_up_entry
 * reads the record first, then opens the body of a fresh entry, returns a stale one that can be
 * revalidated, or finds nothing. Records are rewritten whole through a temporary file beside them,
 * so their fetch time restarts freshness. OpenFile owns one descriptor and closes it when
 * destroyed or assigned over.
 */
#include "server/proxy_entry.h"

#include <chrono>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/digest.h"
#include "util/files.h"

namespace server {

namespace fs = std::filesystem;

std::optional<std::string> write_cache_meta(const CacheMeta& meta) {
  nlohmann::ordered_json j;
  j["content_type"] = meta.content_type;
  j["status"] = meta.status;
  j["fetched_at"] = meta.fetched_at;
  if (!meta.validators.etag.empty()) j["etag"] = meta.validators.etag;
  if (!meta.validators.last_modified.empty()) j["last_modified"] = meta.validators.last_modified;
  try {
    // dump throws on a string that is not valid UTF-8; such a record is then not written.
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<CacheMeta> read_cache_meta(std::string_view text) {
  // With no callback and exceptions off, bad text gives a discarded value instead of throwing.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto type = j.find("content_type");
  const auto status = j.find("status");
  const auto fetched = j.find("fetched_at");
  if (type == j.end() || status == j.end() || fetched == j.end()) return std::nullopt;
  // A negative or fractional status or fetch time rejects the record.
  if (!type->is_string() || !status->is_number_unsigned() || !fetched->is_number_unsigned()) return std::nullopt;
  // Above 65535 is rejected, so the cast to uint16 below keeps the value.
  if (status->get<std::uint64_t>() > 0xFFFF) return std::nullopt;
  Validators validators;
  // Validators are optional, but one present that is not a string rejects the record.
  for (auto [name, field] : {std::pair{"etag", &validators.etag}, std::pair{"last_modified", &validators.last_modified}}) {
    const auto it = j.find(name);
    if (it == j.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return CacheMeta{type->get<std::string>(), static_cast<std::uint16_t>(status->get<std::uint64_t>()),
                   fetched->get<std::uint64_t>(), std::move(validators)};
}

std::string proxy_cache_key(std::string_view upstream_url) { return util::sha256_hex(upstream_url); }

bool entry_fresh(const CacheMeta& meta, std::uint64_t now, std::uint64_t ttl) {
  // Both ways: a clock stepped back a little keeps what it fetched; one far ahead still expires.
  const std::uint64_t age = meta.fetched_at <= now ? now - meta.fetched_at : meta.fetched_at - now;
  return age < ttl;
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch gives 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

EntryPaths entry_paths(const fs::path& dir, const std::string& key) {
  return {dir / (key + ".bin"), dir / (key + ".json")};
}

// Self-assignment is skipped; otherwise the old descriptor is closed before the other's is taken.
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

int OpenFile::release() { return std::exchange(fd_, -1); }

namespace {

std::optional<CacheMeta> read_record(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  return read_cache_meta(*text);
}

std::optional<Hit> open_body(ProxyCache& cache, const std::string& key, CacheMeta meta) {
  const EntryPaths paths = entry_paths(cache.dir(), key);
  OpenFile body(::open(paths.body.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  // The size comes from fstat on the open descriptor, so it describes the file being served even
  // if the name is replaced later. A body that is a link or not a regular file is no hit.
  if (body.get() < 0 || ::fstat(body.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  cache.used(key);
  // A stored status outside 100–999 is served as 200.
  const unsigned status = meta.status >= 100 && meta.status <= 999 ? meta.status : 200;
  return Hit{status, std::move(meta.content_type), std::move(body), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

Found look_up_entry(ProxyCache& cache, const std::string& key, std::uint64_t ttl) {
  std::optional<CacheMeta> meta = read_record(entry_paths(cache.dir(), key).meta);
  if (!meta) return {};
  if (entry_fresh(*meta, unix_seconds_now(), ttl)) return {open_body(cache, key, std::move(*meta)), std::nullopt};
  struct stat st {};
  const bool body_there = ::lstat(entry_paths(cache.dir(), key).body.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // A stale entry is offered only with at least one validator and a regular body to keep;
  // otherwise it is a miss and the body is fetched whole.
  if (!meta->validators.any() || !body_there) return {};
  return {std::nullopt, Stale{std::move(*meta)}};
}

std::optional<Hit> open_entry(ProxyCache& cache, const std::string& key) {
  std::optional<CacheMeta> meta = read_record(entry_paths(cache.dir(), key).meta);
  if (!meta) return std::nullopt;
  return open_body(cache, key, std::move(*meta));
}

bool renew_entry(ProxyCache& cache, const std::string& key, const Stale& stale, const Validators& now) {
  const EntryPaths paths = entry_paths(cache.dir(), key);
  // Dated now, so the day-old sweep does not take the body from under its renewed record.
  if (::utimensat(AT_FDCWD, paths.body.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // The host's new validators are kept when it sent any, the old ones otherwise.
  const Validators& kept = now.any() ? now : stale.meta.validators;
  if (!write_record(paths.meta, stale.meta.content_type, stale.meta.status, kept)) return false;
  cache.used(key);
  return true;
}

fs::path temporary_beside(const fs::path& path) {
  std::random_device rd;
  // 64 random bits, written as 16 hex digits, keep writers of the same path from sharing a
  // temporary name.
  const std::uint64_t value = (std::uint64_t{rd()} << 32) ^ rd();
  return fs::path(fmt::format("{}.{:016x}.tmp", path.string(), value));
}

bool write_record(const fs::path& meta_path, std::string_view content_type, std::uint16_t status,
                  const Validators& validators) {
  const auto record = write_cache_meta({std::string(content_type), status, unix_seconds_now(), validators});
  if (!record) return false;
  return static_cast<bool>(util::replace_file(meta_path, *record, temporary_beside(meta_path)));
}

void store_proxy_cache_entry(const fs::path& dir, const fs::path& body_path, std::string_view body,
                             std::string_view content_type, std::uint16_t status, const fs::path& meta_path,
                             const Validators& validators) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  // The body goes first. When it cannot be replaced, the old record is removed, so no record is
  // left pointing at a body it does not describe.
  if (!util::replace_file(body_path, body, temporary_beside(body_path))) {
    ::unlink(meta_path.c_str());
    return;
  }
  (void)write_record(meta_path, content_type, status, validators);
}

}  // namespace server
