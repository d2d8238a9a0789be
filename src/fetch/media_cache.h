#pragma once
// The media cache: local copies of remote media that pages ask for, one file per URL under
// <base>/<id>/, named by the SHA-256 of the URL. A file gets its name only when its download is
// complete, so its presence is the whole state: no index, nothing expires here. Everything under
// <base> has a bound (media_room): a new copy makes room by removing the copies used least
// recently, never one a page is reading, and may take the whole bound. A download that would
// pass it (a copy larger than the bound, or room held by copies being read) is stopped, its
// partial file removed, and the warn line "media cache: stopped {url} at {n} bytes: ..."
// written (at most once a minute, with how many there were). Other errors are returned as text
// and not logged here. Log target "vorlinax_app_lib::media_cache".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cms/http.h"
#include "fetch/media_room.h"
#include "shell/runtime.h"
#include "util/event_throttle.h"

namespace fetch {

// base / sub / "<64 lower-case hex digits of SHA-256(url)>.<ext>". ext is the text after the
// last "." of the URL's last "/"-segment when it is at most 5 bytes of Unicode alphabetic or
// numeric characters (so it may be empty), else "bin". Computes only.
std::filesystem::path media_cache_file_name(const std::filesystem::path& base, std::string_view sub,
                                            std::string_view url);

// The size bound of the media cache: everything under one base folder may take a share of the
// room its file system has for it (free space plus what the folder holds), at most cache_bytes.
struct MediaBounds {
  std::uint64_t cache_bytes = std::uint64_t{2} << 30;
  unsigned percent_of_room = 25;
};

// Fetches of one target file take turns, so two pages asking for the same media at once never
// write the same temporary file; and copies that pages are reading are kept while room is made.
// One per process, shared by every caller of fetch_media and by the local server.
class MediaFetchLocks {
 public:
  // A copy being read: making room passes it over while this lives.
  class Reading {
   public:
    Reading(MediaFetchLocks& owner, const std::filesystem::path& copy);
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    MediaFetchLocks& owner_;
    std::string key_;
  };
  Reading reading(const std::filesystem::path& copy) { return Reading(*this, copy); }

  // Blocking: removes copy unless it is being read; true when it went.
  bool remove_unless_read(const std::filesystem::path& copy);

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
  std::mutex readers_mutex_;  // guards readers_; held across a removal, so a reader never loses its copy
  std::map<std::string, int> readers_;
  std::mutex log_mutex_;  // guards stopped_
  util::EventThrottle stopped_;
};

// The path of the local copy of url under base / id, downloaded first (second HTTP handle, no
// extra header) when there is none or when cachebusting asks for a fresh one; a failed fresh
// fetch leaves the old copy. id must be one plain path segment ("invalid media id").
// Errors: "GET {url}: {client}" (not sent, no answer, status 400-599), "stream {url}: {client}"
// (the body broke off), "stream {url}: larger than {n} bytes" (a bound), or the system's text for
// the folder, the file, the flush and the rename; exactly cms::kAddressRefused when guard kept
// the fetch from an address. A copy found, or brought, is marked used.
shell::Task<std::expected<std::filesystem::path, std::string>> fetch_media(
    shell::Runtime& rt, const cms::HttpClient& http, MediaFetchLocks& locks, std::filesystem::path base,
    std::string id, std::string url, bool cachebusting, std::shared_ptr<const cms::AddressGuard> guard = nullptr,
    MediaBounds bounds = {});

}  // namespace fetch
