/*
 * Runs the page commands that answer from a task. get_data fetches a JSON document on the first
 * HTTP handle. get_media and cache_media both go through fetch::fetch_media with the shared
 * MediaEnv. cache_media is the only function here that logs, and it passes both the item URL and
 * the error text through password masking first. mask_url_passwords scans free text for every
 * scheme-prefixed URL and masks each in place, leaving the text between URLs byte for byte.
 */
#include "commands/task_commands.h"

#include <fmt/format.h>

#include "commands/json_answer.h"
#include "logging/log.h"
#include "util/utf8.h"

namespace commands {

namespace {

// The log target under which cache_media's warnings are filed.
constexpr std::string_view kTarget = "vorlinax_app_lib::commands";

auto logger() { return logging::get(kTarget); }

// Only these four ASCII whitespace bytes end a URL during masking.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The characters allowed in a URI scheme: ASCII letters, digits, "+", "-" and ".".
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string mask_url_passwords(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
    std::size_t start = mark;
    while (start > done && is_scheme_char(text[start - 1])) --start;
    // A "://" with no scheme character before it is left as it stands. done is not moved, so the
    // text is copied later by the next append.
    if (start == mark) continue;
    std::size_t end = mark + 3;
    while (end < text.size() && !is_space(text[end])) ++end;
    out.append(text.substr(done, start - done));
    out += cms::mask_url_password(text.substr(start, end - start));
    done = end;
    mark = end > 3 ? end - 3 : end;
  }
  out.append(text.substr(done));
  return out;
}

shell::Task<std::expected<nlohmann::json, std::string>> get_data(
    shell::Runtime& rt, cms::HttpClient http, std::string data_url, std::shared_ptr<const cms::AddressGuard> guard) {
  cms::Request request = cms::Request::get(data_url);
  request.guard = std::move(guard);
  auto answer = co_await fetch_json(rt, http.first, std::move(request));
  if (answer) co_return std::move(*answer);
  // The URL is prefixed only for a failure at the Send stage.
  if (answer.error().stage == cms::HttpError::Stage::Send)
    co_return std::unexpected(fmt::format("GET {}: {}", data_url, answer.error().text));
  co_return std::unexpected(std::move(answer.error().text));
}

shell::Task<std::expected<std::string, std::string>> get_media(MediaEnv env, std::string id, std::string url,
                                                               bool cachebusting) {
  auto cached = co_await fetch::fetch_media(env.rt, env.http, env.locks, env.media_dir, std::move(id),
                                                   std::move(url), cachebusting, env.guard);
  // The error is passed through without any prefix, unlike get_data's.
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  co_return util::lossy_utf8(cached->string());
}

shell::Task<void> cache_media(MediaEnv env, std::string id, std::vector<MediaItem> items, shell::EventSink& events) {
  // Items are fetched one at a time, each awaited before the next starts. id is copied for each
  // call because every item goes under the same folder.
  for (MediaItem& item : items) {
    auto cached = co_await fetch::fetch_media(env.rt, env.http, env.locks, env.media_dir, id, item.url,
                                                     item.cachebusting.value_or(false), env.guard);
    if (!cached)
      logger()->warn("cache fail {}: {}", cms::mask_url_password(item.url), mask_url_passwords(cached.error()));
  }
  (void)events.try_emit("qv:ready-to-show", nlohmann::ordered_json(id));
}

}  // namespace commands
