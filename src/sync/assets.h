#pragma once
// Asset downloads: one file of a message or module brought to its place under "slides" with
// the second HTTP handle. A present file (matching its digest when it has one) costs no request;
// otherwise the body is streamed to a temporary name while its MD5 is computed, the CMS's
// placeholder image, an empty body (unless its digest is the one expected) and a body shorter or
// longer than announced are refused, a digest mismatch rejects an attachment, and for every other
// kind is accepted with a warning only once the CMS has served the same bytes twice (before, or
// as the file in place) and no other file is there (a wrong body, such as a captive portal's
// page, never replaces a file in place); only then is the file moved into place: every error
// leaves a previous file as it was and the file is asked for again at the next pass.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "cms/http.h"
#include "fetch/download.h"
#include "shell/app.h"
#include "shell/events.h"
#include "shell/runtime.h"
#include "shell/semaphore.h"
#include "sync/asset_list.h"
#include "sync/asset_memory.h"
#include "sync/download_room.h"

namespace content_sync {

// MD5 of the CMS's placeholder PNG, served in place of missing images.
inline constexpr std::string_view kPlaceholderMd5 = "A297670BC0CBACEB5AE27EF1C37B7124";

enum class AssetOutcome : std::uint8_t {
  Downloaded = 0,       // fetched, checked and now in place
  AlreadyPresent = 1,   // present (and matching); no request was made
  OptionalMissing = 2,  // an optional file answered 404; nothing written
};

// The payload of "qv:asset-status": {"phase":"running","done","total","what"} after each result,
// {"phase":"done","downloaded","skipped","failed"} at the end, keys in that order.
struct AssetStatus {
  struct Running {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string what;
  };
  struct Done {
    std::uint64_t downloaded = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
  };
  std::variant<Running, Done> phase;

  nlohmann::ordered_json to_json() const;
};

// Blocking: brings url to dest. label ("template:12/index.html", "attachment:12/40", ...) names
// the file in texts and decides the digest policy; expected_md5 is hex in any letter case;
// optional turns a 404 into OptionalMissing. Errors: "mkdir {}: {}", "GET {}: {}",
// "create {}: {}", "stream {}: {}", "write {}: {}", the flush's system text, the placeholder
// and mismatch texts, "rename: {}". placeholder_md5 is only ever changed by tests; body_done is
// called once the whole body is written, before its flush. With memory, a present file is hashed
// only when it changed since the last look, the digest of a mismatching body is kept to tell the
// same bytes served again, and a file taken with a mismatching digest counts as present for the
// rest of the process. Without memory a mismatching body is taken only when it is the file in place.
// With room, a body that does not fit is refused before it is written: with enough room left
// only that file is held back there ("stream {}: {} ({} bytes); not asked for again ..."),
// otherwise, as after a write that met a full disk, the full disk is noted (said once in the log).
std::expected<AssetOutcome, std::string> fetch_asset(const cms::Client& client, const std::string& url,
                                                     const std::filesystem::path& dest, const std::string& label,
                                                     const std::optional<std::string>& expected_md5, bool optional,
                                                     std::string_view placeholder_md5 = kPlaceholderMd5,
                                                     const std::function<void()>& body_done = {},
                                                     AssetMemory* memory = nullptr, DownloadRoom* room = nullptr);

// What one download task hands back: the job's label and its outcome or error text.
struct AssetResult {
  std::string label;
  std::expected<AssetOutcome, std::string> outcome;
};

// At most this many downloads run at once in a pass ...
inline constexpr std::size_t kAssetTasks = 8;
// ... and at most this many more are flushing their file to disk after freeing their slot.
inline constexpr std::size_t kFlushAhead = 8;

// One download task: fetch_asset on the blocking pool, holding permit (one of the pass's slots)
// until it ends, or, when ahead has a place, only until its body is in. Logs at most the
// accepted-mismatch warning; emits nothing.
shell::Task<AssetResult> download_asset(shell::Runtime& rt, AssetJob job, cms::Client client,
                                        shell::Semaphore::Permit permit, std::shared_ptr<fetch::FlushAhead> ahead = nullptr,
                                        AssetMemory* memory = nullptr, DownloadRoom* room = nullptr);

// The asset stage of a sync pass: collects the jobs (an error ends the stage with that text and
// no event), then runs download_assets. Events go to sink (the app's page by default).
shell::Task<std::expected<void, std::string>> sync_assets(shell::App app);
shell::Task<std::expected<void, std::string>> sync_assets(shell::App app, shell::EventSink& sink);

// Downloads jobs with the app's second HTTP handle and its AssetMemory (registered on first
// use; it forgets files no longer in the list) and DownloadRoom (registered likewise; while it
// waits after a full disk no download starts, nor one of a file it holds back, and the job
// counts as failed without a line of its own), kAssetTasks at a time, started and
// collected in list order: "asset sync: {} files queued", a running "qv:asset-status" after
// each result ("asset {}: {}" for an error, "asset task panicked: {}" and no event for a task
// that threw), then "asset sync done: downloaded={} skipped={} failed={}" and the done event.
shell::Task<void> download_assets(shell::App app, shell::EventSink& sink, std::vector<AssetJob> jobs);

}  // namespace content_sync
