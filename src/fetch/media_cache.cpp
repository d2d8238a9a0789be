#include "fetch/media_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <pcre2.h>

#include "fetch/download.h"
#include "fetch/media_room.h"
#include "logging/log.h"
#include "util/quoted.h"
#include "util/digest.h"
#include "util/path_join.h"

namespace fetch {

namespace fs = std::filesystem;

namespace {

// Up to five bytes, every character Unicode Alphabetic or numeric (Nd, Nl, No).
bool is_extension(std::string_view candidate) {
  if (candidate.size() > 5) return false;
  struct Pattern {
    pcre2_code* code = nullptr;
    Pattern() {
      int err = 0;
      PCRE2_SIZE offset = 0;
      code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(\A[\p{Alphabetic}\p{N}]*\z)"), PCRE2_ZERO_TERMINATED,
                           PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
    }
    ~Pattern() { pcre2_code_free(code); }
  };
  static const Pattern pattern;
  if (!pattern.code) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(pattern.code, nullptr), pcre2_match_data_free);
  if (!match) return false;
  // Ill-formed UTF-8 makes the match fail with an error: no extension either.
  return pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(candidate.data()), candidate.size(), 0, 0,
                     match.get(), nullptr) > 0;
}

std::string extension_of(std::string_view url) {
  std::string_view segment = url;
  if (auto slash = segment.rfind('/'); slash != std::string_view::npos) segment.remove_prefix(slash + 1);
  if (auto dot = segment.rfind('.'); dot != std::string_view::npos) segment.remove_prefix(dot + 1);
  return is_extension(segment) ? std::string(segment) : std::string("bin");
}

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

auto logger() { return logging::get("vorlinax_app_lib::media_cache"); }

// Room is made ahead of a body of unknown length a step at a time, so a long body neither
// walks the folder for each piece nor empties it at once.
constexpr std::uint64_t kRoomStep = 1 << 20;

// The key of a copy among the readers: one spelling per file.
std::string copy_key(const fs::path& copy) { return copy.lexically_normal().string(); }

// Blocking: the download of one copy, under its target's lock.
std::expected<fs::path, std::string> download(const cms::Client& client, MediaFetchLocks& locks, const fs::path& base,
                                              const fs::path& path, const std::string& url, bool cachebusting,
                                              std::shared_ptr<const cms::AddressGuard> address_guard,
                                              const MediaBounds& bounds) {
  using Stage = StreamFailure::Stage;
  auto guard = locks.lock(path);
  // A fetch that held the lock before us may have brought the copy.
  if (!cachebusting && entry_exists(path)) {
    mark_used(path);
    return path;
  }
  if (auto made = make_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  const fs::path tmp = part_path(path);
  // Measured when the download starts; one copy may take all of it.
  const std::uint64_t bound = folder_bound(base, bounds.cache_bytes, bounds.percent_of_room);
  // The copy a cachebusting fetch replaces stays until the new one is in.
  const auto remove = [&](const fs::path& p) { return p != path && locks.remove_unless_read(p); };
  std::uint64_t granted = 0;  // what the copy may grow to without making more room
  bool crowded = bound == 0;  // the room is held by copies that may not go
  const auto room_for = [&](std::uint64_t total) {
    if (total <= granted) return true;
    if (total > bound) return false;
    const std::uint64_t wanted = std::min(bound, std::max({total, granted + granted / 4, kRoomStep}));
    granted = make_room(base, bound, wanted, tmp, remove);
    crowded = total > granted;
    return !crowded;
  };
  auto stopped = [&](std::uint64_t at) {
    const std::string why = crowded ? fmt::format("the media cache {} would pass its bound", base.string())
                                    : fmt::format("larger than the {} bytes allowed for one item", bound);
    locks.note_stopped(fmt::format("stopped {} at {} bytes: {}; the partial file is removed",
                                   cms::mask_url_password(util::clipped(url)), at, why));
    return fmt::format("stream {}: larger than {} bytes", url, crowded ? granted : bound);
  };
  if (bound == 0) return std::unexpected(stopped(0));
  cms::Request request = cms::Request::get(url);
  request.guard = std::move(address_guard);
  StreamOptions options;
  options.max_bytes = bound;
  options.room = room_for;
  auto streamed = stream_to_file(client, request, tmp, options);
  if (!streamed) {
    const StreamFailure& f = streamed.error();
    if (f.refused) return std::unexpected(std::string(cms::kAddressRefused));
    switch (f.stage) {
      case Stage::send:
      case Stage::status: return std::unexpected(fmt::format("GET {}: {}", url, f.cause));
      case Stage::stream: return std::unexpected(fmt::format("stream {}: {}", url, f.cause));
      case Stage::bound: return std::unexpected(stopped(f.bytes));
      default: return std::unexpected(f.cause);
    }
  }
  if (auto moved = commit_file(tmp, path); !moved) return std::unexpected(moved.error());
  mark_used(path);
  return path;
}

}  // namespace

void MediaFetchLocks::note_stopped(std::string_view what) {
  std::optional<std::uint64_t> count;
  {
    std::lock_guard lock(log_mutex_);
    count = stopped_.note(std::chrono::steady_clock::now());
  }
  if (count) logger()->warn("media cache: {} ({} stopped since the last such line)", what, *count);
}

fs::path media_cache_file_name(const fs::path& base, std::string_view sub, std::string_view url) {
  return base / fs::path(std::string(sub)) / fmt::format("{}.{}", util::sha256_hex(url), extension_of(url));
}

MediaFetchLocks::Reading::Reading(MediaFetchLocks& owner, const fs::path& copy)
    : owner_(owner), key_(copy_key(copy)) {
  std::lock_guard lock(owner_.readers_mutex_);
  ++owner_.readers_[key_];
}

MediaFetchLocks::Reading::~Reading() {
  std::lock_guard lock(owner_.readers_mutex_);
  auto it = owner_.readers_.find(key_);
  if (--it->second == 0) owner_.readers_.erase(it);
}

bool MediaFetchLocks::remove_unless_read(const fs::path& copy) {
  std::lock_guard lock(readers_mutex_);
  if (readers_.contains(copy_key(copy))) return false;
  return ::unlink(copy.c_str()) == 0;
}

MediaFetchLocks::Guard::Guard(MediaFetchLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(owner_.mutex_);
    auto& slot = owner_.entries_[key_];
    if (!slot) slot = std::make_shared<Entry>();
    ++slot->users;
    entry = slot;
  }
  entry->mutex.lock();
}

MediaFetchLocks::Guard::~Guard() {
  std::lock_guard lock(owner_.mutex_);
  auto it = owner_.entries_.find(key_);
  it->second->mutex.unlock();
  if (--it->second->users == 0) owner_.entries_.erase(it);
}

shell::Task<std::expected<fs::path, std::string>> fetch_media(shell::Runtime& rt, const cms::HttpClient& http,
                                                              MediaFetchLocks& locks, fs::path base, std::string id,
                                                              std::string url, bool cachebusting,
                                                              std::shared_ptr<const cms::AddressGuard> guard,
                                                              MediaBounds bounds) {
  if (!util::join_segment(base, id)) co_return std::unexpected(std::string("invalid media id"));
  fs::path path = media_cache_file_name(base, id, url);
  // A hit costs a metadata query and a time stamp, and no trip to the blocking pool.
  if (!cachebusting && entry_exists(path)) {
    mark_used(path);
    co_return path;
  }
  auto job = [client = http.second, &locks, base, path, url = std::move(url), cachebusting, guard = std::move(guard),
              bounds] { return download(client, locks, base, path, url, cachebusting, guard, bounds); };
  co_return co_await rt.blocking(std::move(job));
}

}  // namespace fetch
