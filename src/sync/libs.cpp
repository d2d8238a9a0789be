/*
 * Fetches the CMS's two list files, writes each into its local folder, reads it back from disk and
 * brings every listed file there one at a time. Blocking file and network work runs on the
 * runtime's blocking pool, while the coroutines only set the order. Each file is streamed to a
 * temporary path beside its destination and committed by a move, so a present file is replaced
 * only by a complete download. The materials list must arrive; a missing fonts list only skips the
 * fonts.
 */
#include "sync/libs.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/config.h"
#include "fetch/download.h"
#include "logging/log.h"
#include "os/folders.h"
#include "util/digest.h"
#include "util/files.h"
#include "util/path_join.h"
#include "util/percent_encode.h"
#include "util/quoted.h"

namespace util::json_reader {
// Registers the JSON shape of a list element: filename must be present and hash may be absent.
template <>
const RecordDesc& describe<content_sync::Manifest>() {
  using R = content_sync::Manifest;
  static const RecordDesc desc = record("Manifest", {
                                                        field<&R::filename>("filename", Presence::required),
                                                        field<&R::hash>("hash", Presence::optional),
                                                    });
  return desc;
}
}  // namespace util::json_reader

namespace content_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::libs";

// stat follows links, so a link whose target is gone counts as absent and is fetched again.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Digests compare case-insensitively, so "AB12" matches "ab12".
bool same_digest(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

// Blocking: one listed file. True when it was downloaded, false when present.
std::expected<bool, std::string> sync_one(const cms::Client& client, const std::string& base, const std::string& dir,
                                          const fs::path& folder, const Manifest& item) {
  // The filename comes from the CMS list, so it is joined through join_checked, and a rejected
  // name becomes this file's error.
  auto dest = util::join_checked(folder, item.filename);
  if (!dest) return std::unexpected(dest.error());
  // Without a hash, presence alone decides. With a hash, the file's MD5 must match, and a missing
  // or unreadable file leads to a download.
  if (!item.hash) {
    if (entry_exists(*dest)) return false;
  } else if (auto digest = util::md5_file(*dest); digest && same_digest(*digest, *item.hash)) {
    return false;
  }
  // base is prefixed exactly as given, so it is expected to end in "/".
  const std::string url = base + dir + "/" + util::percent_encode_path(item.filename);
  (void)fetch::make_dirs(dest->parent_path());  // a failure shows as the file's own
  const fs::path tmp = fetch::part_path(*dest);
  auto streamed = fetch::stream_to_file(client, cms::Request::get(url), tmp);
  if (!streamed) {
    using Stage = fetch::StreamFailure::Stage;
    const fetch::StreamFailure& f = streamed.error();
    // Send and status failures are prefixed with the URL; any other failure carries its cause
    // alone.
    if (f.stage == Stage::send || f.stage == Stage::status) return std::unexpected(fmt::format("GET {}: {}", url, f.cause));
    return std::unexpected(f.cause);
  }
  if (auto moved = fetch::commit_file(tmp, *dest); !moved) return std::unexpected(moved.error());
  return true;
}

// Blocking: a list file read back and parsed; none when either fails.
std::optional<std::vector<Manifest>> load_list(const fs::path& file) {
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  auto list = read_manifest(*text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

}  // namespace

std::expected<std::vector<Manifest>, std::string> read_manifest(std::string_view text) {
  return util::json_reader::from_text<std::vector<Manifest>>(text);
}

shell::Task<std::expected<void, std::string>> fetch_json_file(shell::Runtime& rt, cms::Client client, std::string base,
                                                              std::string path, fs::path folder) {
  const std::string url = base + path;
  auto response = co_await cms::fetch(rt, client, cms::Request::get(url));
  // Both a transport failure and a bad status end here before anything is written, so the previous
  // list file stays.
  if (!response) co_return std::unexpected(std::move(response.error().text));
  if (auto bad = cms::status_error(*response)) co_return std::unexpected(std::move(bad->text));
  const auto slash = path.rfind('/');
  // Only the last path segment names the local file: "libs/fonts.json" is written as folder /
  // "fonts.json".
  const fs::path file = folder / (slash == std::string::npos ? path : path.substr(slash + 1));
  // The body is moved into the job, so the blocking thread owns it while writing.
  auto job = [file, body = std::move(response->body)]() -> std::expected<void, std::string> {
    auto written = util::replace_file(file, body, fetch::part_path(file));
    if (!written) return std::unexpected(fmt::format("write {}: {}", file.string(), written.error().cause));
    return {};
  };
  co_return co_await rt.blocking(std::move(job));
}

shell::Task<void> sync_libs(shell::Runtime& rt, cms::Client client, std::string base, std::string dir, fs::path folder,
                            std::vector<Manifest> list) {
  auto log = logging::get(kTarget);
  for (const Manifest& item : list) {
    // The references point into this coroutine's frame, which stays alive across the co_await that
    // runs the job.
    auto job = [&client, &base, &dir, &folder, &item] { return sync_one(client, base, dir, folder, item); };
    auto done = co_await rt.blocking(std::move(job));
    // A failed file is logged and the loop moves on; a file that is already present logs nothing.
    if (!done)
      log->warn("lib {}: {}", item.filename, done.error());
    else if (*done)
      log->info("lib downloaded: {}", item.filename);
  }
}

shell::Task<std::expected<void, std::string>> sync_library_files(shell::App app) {
  auto data = os::app_data_dir();
  if (!data) co_return std::unexpected(data.error());
  shell::Runtime& rt = app.runtime();
  const fs::path slides = *data / "slides";
  const fs::path libs = slides / "libs";
  const fs::path fonts = slides / "fonts";
  auto make_folders = [libs, fonts] {
    (void)fetch::make_dirs(libs);  // a failure shows when the files are written
    (void)fetch::make_dirs(fonts);
  };
  // The folders are made before any list is written into them.
  co_await rt.blocking(std::move(make_folders));
  const std::string cms_url = app.state<app::Config>().cms_url;
  const cms::Client client = app.state<cms::HttpClient>().first;

  // A failure here ends the step before any library file is touched.
  auto materials = co_await fetch_json_file(rt, client, cms_url, "libs/materials.json", libs);
  if (!materials) co_return std::unexpected(std::move(materials.error()));
  auto read_materials = [libs] { return load_list(libs / "materials.json"); };
  // The files are taken from the list as written on disk, not from the response in memory.
  if (auto list = co_await rt.blocking(std::move(read_materials)))
    co_await sync_libs(rt, client, cms_url, "libs", libs, std::move(*list));

  // A CMS without a font list is normal: no line for it.
  if (auto font_list = co_await fetch_json_file(rt, client, cms_url, "libs/fonts.json", fonts)) {
    auto read_fonts = [fonts] { return load_list(fonts / "fonts.json"); };
    if (auto list = co_await rt.blocking(std::move(read_fonts)))
      co_await sync_libs(rt, client, cms_url, "libs", fonts, std::move(*list));
  }
  logging::get(kTarget)->info("libs sync done");
  co_return std::expected<void, std::string>{};
}

}  // namespace content_sync
