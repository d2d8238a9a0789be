#pragma once
// The media cache: local copies of remote media that pages ask for, one file per URL under
// <base>/<id>/, named by the SHA-256 of the URL. A file gets its name only when its download is
// complete, so its presence is the whole state: no index, nothing expires here. Each copy, and
// everything under <base>, has a size bound: a download that would pass either is stopped, its
// partial file removed, and the warn line "media cache: stopped {url} at {n} bytes: ..." written
// (at most once a minute, with how many there were). Other errors are returned as text and not
// logged here. Log target "vorlinax_app_lib::media_cache".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cms/http.h"
#include "shell/runtime.h"
#include "util/event_throttle.h"

namespace fetch {

// base / sub / "<64 lower-case hex digits of SHA-256(url)>.<ext>". ext is the text after the
// last "." of the URL's last "/"-segment when it is at most 5 bytes of Unicode alphabetic or
// numeric characters (so it may be empty), else "bin". Computes only.
std::filesystem::path media_cache_file_name(const std::filesystem::path& base, std::string_view sub,
                                            std::string_view url);

// The size bounds of the media cache. Everything under one base folder may take a share of
// the room its file system has for it (free space plus what the folder holds), at most
// cache_bytes; one copy at most item_bytes.
struct MediaBounds {
  std::uint64_t item_bytes = std::uint64_t{512} << 20;
  std::uint64_t cache_bytes = std::uint64_t{2} << 30;
  unsigned percent_of_room = 25;
};

// Fetches of one target file take turns, so two pages asking for the same media at once never
// write the same temporary file. One per process, shared by every caller of fetch_media.
class MediaFetchLocks {
 public:
  // Logs a stopped download, at most once a minute, with the count since the last line.
  void note_stopped(std::string_view what);

  class Guard {
   public:
    Guard(MediaFetchLocks& owner, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    MediaFetchLocks& owner_;
    std::string key_;
  };

  // Blocks until no other fetch holds target.
  Guard lock(const std::filesystem::path& target) { return Guard(*this, target.string()); }

 private:
  struct Entry {
    std::mutex mutex;
    int users = 0;
  };
  std::mutex mutex_;  // guards entries_ only; never held while waiting for an entry
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::mutex log_mutex_;  // guards stopped_
  util::EventThrottle stopped_;
};

// The path of the local copy of url under base / id, downloaded first (second HTTP handle, no
// extra header) when there is none or when cachebusting asks for a fresh one; a failed fresh
// fetch leaves the old copy. id must be one plain path segment ("invalid media id").
// Errors: "GET {url}: {client}" (not sent, no answer, status 400-599), "stream {url}: {client}"
// (the body broke off), "stream {url}: larger than {n} bytes" (a bound), or the system's text for
// the folder, the file, the flush and the rename; exactly cms::kAddressRefused when guard kept
// the fetch from an address.
shell::Task<std::expected<std::filesystem::path, std::string>> fetch_media(
    shell::Runtime& rt, const cms::HttpClient& http, MediaFetchLocks& locks, std::filesystem::path base,
    std::string id, std::string url, bool cachebusting, std::shared_ptr<const cms::AddressGuard> guard = nullptr,
    MediaBounds bounds = {});

// Blocking: the space the regular files under dir take on disk (links are not followed).
std::uint64_t folder_bytes(const std::filesystem::path& dir);

}  // namespace fetch
