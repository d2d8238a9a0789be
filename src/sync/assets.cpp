#include "sync/assets.h"

#include <cerrno>
#include <exception>
#include <utility>
#include <mutex>
#include <unordered_set>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "fetch/download.h"
#include "logging/log.h"
#include "shell/notify.h"
#include "shell/outside_work.h"
#include "shell/page_host.h"
#include "shell/started.h"
#include "util/digest.h"
#include "util/quoted.h"

namespace content_sync {

namespace fs = std::filesystem;
using fetch::commit_file;
using fetch::discard_file;
using fetch::FlushAhead;
using fetch::make_dirs;
using fetch::part_path;
using fetch::stream_to_file;
using fetch::StreamFailure;
using fetch::StreamOptions;

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::assets";

// A file still flushing keeps its transfer permit: the permits must not be what slows the stage.
static_assert(shell::kOutsideWorkBounds[static_cast<std::size_t>(shell::OutsideWork::sync_transfer)] >=
              kAssetTasks + kFlushAhead);

bool same_digest(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

std::string upper(std::string hex) {
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}

bool file_there(const fs::path& dest) {
  struct stat st {};
  return ::stat(dest.c_str(), &st) == 0;
}

bool present(const fs::path& dest, const std::optional<std::string>& expected_md5, AssetMemory* memory) {
  if (!expected_md5) return file_there(dest);
  std::optional<std::string> digest;
  if (memory) {
    digest = memory->md5_of(dest);
  } else if (auto read = util::md5_file(dest)) {
    digest = std::move(*read);
  }
  if (!digest) return false;
  if (same_digest(*digest, *expected_md5)) return true;
  return memory && memory->accepted_mismatch(dest, *expected_md5);
}

// A file held back for want of room is this file: a new digest is a new file.
std::string room_key(const fs::path& dest, const std::optional<std::string>& md5) {
  return dest.string() + '\n' + util::ascii_lower(md5.value_or(""));
}

using shell::Started;
using shell::join;

void announce(shell::EventSink& sink, const AssetStatus& status) {
  (void)sink.try_emit("qv:asset-status", status.to_json());  // a lost event is not worth a line
}

}  // namespace

nlohmann::ordered_json AssetStatus::to_json() const {
  nlohmann::ordered_json j;
  if (const auto* r = std::get_if<Running>(&phase)) {
    j["phase"] = "running";
    j["done"] = r->done;
    j["total"] = r->total;
    j["what"] = r->what;
  } else {
    const auto& d = std::get<Done>(phase);
    j["phase"] = "done";
    j["downloaded"] = d.downloaded;
    j["skipped"] = d.skipped;
    j["failed"] = d.failed;
  }
  return j;
}

std::expected<AssetOutcome, std::string> fetch_asset(const cms::Client& client, const std::string& url,
                                                     const fs::path& dest, const std::string& label,
                                                     const std::optional<std::string>& expected_md5, bool optional,
                                                     std::string_view placeholder_md5,
                                                     const std::function<void()>& body_done, AssetMemory* memory,
                                                     DownloadRoom* room) {
  using Stage = StreamFailure::Stage;
  if (present(dest, expected_md5, memory)) return AssetOutcome::AlreadyPresent;

  if (const fs::path parent = dest.parent_path(); !parent.empty()) {
    if (auto made = make_dirs(parent); !made)
      return std::unexpected(fmt::format("mkdir {}: {}", parent.string(), made.error()));
  }

  const fs::path tmp = part_path(dest);
  cms::Request request = cms::Request::get(url);
  request.header("cache-control", "no-cache").header("pragma", "no-cache");
  StreamOptions options;
  options.md5 = true;
  options.body_done = body_done;
  options.skip = [optional](int status) { return optional && status == 404; };
  // The room is looked at once, before the body (its announced length) or its first piece.
  bool looked = false;
  std::optional<std::uint64_t> refused;  // what the room could not hold
  if (room) {
    options.room = [&](std::uint64_t bytes) {
      if (std::exchange(looked, true) || room->fits(tmp.parent_path(), bytes)) return true;
      refused = bytes;
      return false;
    };
  }
  auto streamed = stream_to_file(client, request, tmp, options);
  if (!streamed) {
    const StreamFailure& f = streamed.error();
    // A length the room cannot hold may be a lie: only a disk that is really full stops the others.
    const bool too_big = room && refused && !room->short_of_room(tmp.parent_path());
    if (too_big) {
      room->hold_back(room_key(dest, expected_md5), *refused);
      return std::unexpected(fmt::format("stream {}: {} ({} bytes); not asked for again until there is room for "
                                         "it or an hour has passed",
                                         url, f.cause, *refused));
    }
    const bool full = refused || f.error == ENOSPC || f.error == EDQUOT;
    if (room && full && room->note_full(tmp.parent_path()))
      logging::get(kTarget)->warn("asset {}: no room on the disk; downloads wait until a file is freed or an hour "
                                  "has passed",
                                  label);
    switch (f.stage) {
      case Stage::send:
      case Stage::status: return std::unexpected(fmt::format("GET {}: {}", url, f.cause));
      case Stage::create: return std::unexpected(fmt::format("create {}: {}", tmp.string(), f.cause));
      case Stage::stream:
      case Stage::bound: return std::unexpected(fmt::format("stream {}: {}", url, f.cause));
      case Stage::write: return std::unexpected(fmt::format("write {}: {}", tmp.string(), f.cause));
      case Stage::flush: return std::unexpected(f.cause);
    }
  }
  if (streamed->skipped) return AssetOutcome::OptionalMissing;

  const std::string digest = upper(streamed->md5);
  if (same_digest(digest, placeholder_md5)) {
    discard_file(tmp);
    return std::unexpected(
        fmt::format("asset {}: CMS returned the known-placeholder PNG ({}); refusing to save", label, digest));
  }
  // A body that breaks off or comes empty is no file of the CMS's, whatever else it is.
  if (streamed->announced > 0 && streamed->bytes != streamed->announced) {
    discard_file(tmp);
    return std::unexpected(fmt::format("asset {}: body of {} bytes where {} were announced; not kept", label,
                                       streamed->bytes, streamed->announced));
  }
  const bool matches = expected_md5 && same_digest(digest, *expected_md5);
  if (streamed->bytes == 0 && !matches) {
    discard_file(tmp);
    return std::unexpected(fmt::format("asset {}: empty body; not kept", label));
  }
  if (expected_md5 && !matches) {
    if (label.starts_with("attachment:")) {
      discard_file(tmp);
      return std::unexpected(
          fmt::format("asset {}: md5 mismatch (want {}, got {}); rejected", label, *expected_md5, digest));
    }
    const bool there = file_there(dest);
    std::optional<std::string> in_place;
    if (there && memory) {
      in_place = memory->md5_of(dest);
    } else if (there) {
      if (auto read = util::md5_file(dest)) in_place = std::move(*read);
    }
    // The same bytes twice (now and before, or now and in place): the CMS's copy is what it is.
    const bool again = memory ? memory->served_again(dest, *expected_md5, digest) : false;
    const bool same_as_file = in_place && same_digest(*in_place, digest);
    // A body that does not match may be anything (a captive portal's page): it never replaces a
    // file that works, and is taken only once the CMS has served it twice.
    if (same_as_file || (!there && again)) {
      logging::get(kTarget)->warn(
          "asset {}: md5 mismatch (want {}, got {}) \u2014 accepting bytes anyway (likely stale CMS/CDN copy)", label,
          *expected_md5, digest);
      if (memory) memory->accept_mismatch(dest, *expected_md5);
      if (same_as_file) {
        discard_file(tmp);
        return AssetOutcome::AlreadyPresent;
      }
    } else {
      discard_file(tmp);
      return std::unexpected(fmt::format("asset {}: md5 mismatch (want {}, got {}); {}", label, *expected_md5, digest,
                                         there ? "kept the file in place" : "asked for again at the next pass"));
    }
  }
  if (auto moved = commit_file(tmp, dest); !moved) return std::unexpected(fmt::format("rename: {}", moved.error()));
  if (memory && expected_md5) memory->remember(dest, digest);
  return AssetOutcome::Downloaded;
}

shell::Task<AssetResult> download_asset(shell::Runtime& rt, AssetJob job, cms::Client client,
                                        shell::Semaphore::Permit permit, std::shared_ptr<FlushAhead> ahead,
                                        AssetMemory* memory, DownloadRoom* room) {
  auto work = [job = std::move(job), client = std::move(client), permit = std::move(permit), ahead, memory,
               room]() mutable {
    bool flushing_ahead = false;
    // With the body in, the slot may go to the next download while this file is flushed.
    auto body_done = [&] {
      if (ahead && (flushing_ahead = ahead->enter())) permit = {};
    };
    auto outcome =
        fetch_asset(client, job.url, job.dest, job.label, job.expected_md5, job.optional, kPlaceholderMd5, body_done,
                    memory, room);
    if (flushing_ahead) ahead->leave();
    permit = {};  // the slot is free once the file work is done
    return AssetResult{std::move(job.label), std::move(outcome)};
  };
  co_return co_await rt.blocking(std::move(work));
}

namespace {
// The task, with permit held until it ends.
shell::Task<AssetResult> holding(shell::Task<AssetResult> task, shell::Semaphore::Permit permit) {
  AssetResult result = co_await std::move(task);
  permit = {};
  co_return result;
}
}  // namespace

shell::Task<void> download_assets(shell::App app, shell::EventSink& sink, std::vector<AssetJob> jobs) {
  auto log = logging::get(kTarget);
  shell::Runtime& rt = app.runtime();
  const std::uint64_t total = jobs.size();
  log->info("asset sync: {} files queued", total);

  shell::Semaphore slots(kAssetTasks);
  auto ahead = std::make_shared<FlushAhead>(kFlushAhead);
  const cms::Client client = app.state<cms::HttpClient>().second;
  app.manage<AssetMemory>();  // first use registers it; later ones find it
  AssetMemory* memory = &app.state<AssetMemory>();
  app.manage<DownloadRoom>();
  DownloadRoom* room = &app.state<DownloadRoom>();
  std::unordered_set<std::string> listed;
  for (const AssetJob& job : jobs) listed.insert(job.dest.string());
  memory->retain(listed);
  // Present files are told apart in one go: on an unchanged pass no task is started at all.
  auto check = [&jobs, memory] {
    std::vector<char> out;
    out.reserve(jobs.size());
    for (const AssetJob& job : jobs) out.push_back(present(job.dest, job.expected_md5, memory) ? 1 : 0);
    return out;
  };
  const std::vector<char> there = co_await rt.blocking(std::move(check));
  std::vector<std::shared_ptr<Started<AssetResult>>> tasks(jobs.size());
  std::vector<std::string> present_labels(jobs.size());
  std::vector<char> waiting(jobs.size(), 0);  // not started: the disk is full, or the file cannot fit
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (there[i]) {
      present_labels[i] = std::move(jobs[i].label);
      continue;
    }
    shell::Semaphore::Permit permit = co_await slots.acquire();
    // Looked at before each start: a download under way may have just found the disk full.
    auto full = [room, dir = jobs[i].dest.parent_path(), key = room_key(jobs[i].dest, jobs[i].expected_md5)] {
      return room->waiting(dir) || room->held_back(dir, key);
    };
    if (co_await rt.blocking(std::move(full))) {
      waiting[i] = 1;
      present_labels[i] = std::move(jobs[i].label);
      continue;
    }
    shell::Semaphore::Permit transfer = co_await shell::outside_work_permit(app, shell::OutsideWork::sync_transfer);
    tasks[i] = shell::start_task(rt, holding(download_asset(rt, std::move(jobs[i]), client, std::move(permit), ahead,
                                                            memory, room),
                                             std::move(transfer)));
  }

  AssetStatus::Done counts;
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (waiting[i]) {  // said once, when the disk filled up or the file was refused
      ++done;
      ++counts.failed;
      announce(sink, AssetStatus{AssetStatus::Running{done, total, std::move(present_labels[i])}});
      continue;
    }
    if (!tasks[i]) {
      ++done;
      ++counts.skipped;
      announce(sink, AssetStatus{AssetStatus::Running{done, total, std::move(present_labels[i])}});
      continue;
    }
    auto result = co_await join(tasks[i]);
    if (!result) {
      ++counts.failed;
      log->warn("asset task panicked: {}", result.error());
      continue;
    }
    ++done;
    if (!result->outcome) {
      ++counts.failed;
      log->warn("asset {}: {}", result->label, result->outcome.error());
    } else if (*result->outcome == AssetOutcome::Downloaded) {
      ++counts.downloaded;
    } else {
      ++counts.skipped;
    }
    announce(sink, AssetStatus{AssetStatus::Running{done, total, std::move(result->label)}});
  }
  log->info("asset sync done: downloaded={} skipped={} failed={}", counts.downloaded, counts.skipped, counts.failed);
  announce(sink, AssetStatus{counts});
}

shell::Task<std::expected<void, std::string>> sync_assets(shell::App app, shell::EventSink& sink) {
  auto collect = [app] { return collect_asset_list(app); };
  auto jobs = co_await app.runtime().blocking(std::move(collect));
  if (!jobs) co_return std::unexpected(std::move(jobs.error()));
  co_await download_assets(app, sink, std::move(*jobs));
  co_return std::expected<void, std::string>{};
}

shell::Task<std::expected<void, std::string>> sync_assets(shell::App app) {
  co_return co_await sync_assets(app, shell::event_sink(app));
}

}  // namespace content_sync
