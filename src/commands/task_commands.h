#pragma once
// The page's commands that work on the network or on disk and so answer from a task: a JSON
// document fetched for a page, and the media cache under "media" of the local data folder.
// Transfers run on the runtime's blocking pool; nothing here is retried or remembered, and no
// answer is logged.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cms/http.h"
#include "commands/records.h"
#include "fetch/media_cache.h"
#include "shell/events.h"
#include "shell/runtime.h"

namespace commands {

// The body of a GET of data_url (as given, first handle) as a JSON value. Errors: "GET {}: {}"
// (url, the client's text) when nothing was sent or no answer came; the client's text alone for
// a status from 400 to 599 or a body that is unreadable, too large or not JSON.
shell::Task<std::expected<nlohmann::json, std::string>> get_data(
    shell::Runtime& rt, cms::HttpClient http, std::string data_url,
    std::shared_ptr<const cms::AddressGuard> guard = nullptr);

// What the media commands reach; the referenced values outlive every call (the app's registry).
struct MediaEnv {
  shell::Runtime& rt;
  cms::HttpClient http;
  fetch::MediaFetchLocks& locks;
  std::filesystem::path media_dir;  // "<local data folder>/media"
  std::shared_ptr<const cms::AddressGuard> guard;  // slides name these URLs: no loopback
};

// The cached copy of url under media_dir/id (fetched first when missing or when cachebusting),
// as text with ill-formed UTF-8 replaced; fetch_media's error text unchanged otherwise.
shell::Task<std::expected<std::string, std::string>> get_media(MediaEnv env, std::string id, std::string url,
                                                               bool cachebusting);

// Each item in turn into media_dir/id; a failed item logs warn "cache fail {}: {}" (URL and error
// with any password masked) and the next one follows. Then "qv:ready-to-show" with id as a JSON
// string, whatever happened.
shell::Task<void> cache_media(MediaEnv env, std::string id, std::vector<MediaItem> items, shell::EventSink& events);

// text with the password of every URL in it replaced by "***".
std::string mask_url_passwords(std::string_view text);

}  // namespace commands
