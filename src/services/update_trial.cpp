/*
 * Keeps the trial record, a JSON file in the data folder. It holds the release on trial, the
 * failed-try count of one release, and the releases given up. read_trial_record drops whatever it
 * cannot use instead of failing. write_trial_record replaces the whole file through a ".tmp"
 * sibling with mode 0600. At start, settle_trial_at_start squares the record with which file runs
 * and whether ".next" exists. count_failed_try and drop_trial change it from the update loop and
 * by hand. trial_watch adds up run time, waits for the screen proof, then renames ".next" onto the
 * program path.
 */
#include "services/update_trial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "os/process.h"
#include "shell/restart.h"
#include "util/digest.h"
#include "util/files.h"

namespace services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::telemetry";
// What older releases kept of the program that ran before an update.
constexpr std::string_view kOlderPrevious = ".previous";

auto logger() { return logging::get(kTarget); }

// A missing or non-string value becomes "", which release_of treats as no version.
std::string text_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A release needs a non-empty version; an empty sha256 is kept as it is.
std::optional<ReleaseId> release_of(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  ReleaseId r{text_of(j, "version"), text_of(j, "sha256")};
  if (r.version.empty()) return std::nullopt;
  return r;
}

nlohmann::ordered_json json_of(const ReleaseId& r) { return {{"version", r.version}, {"sha256", r.sha256}}; }

// Logs show the first 16 hex digits; a shorter digest, even an empty one, is shown whole.
std::string short_digest(const std::string& sha256) { return sha256.substr(0, 16); }

// Errors are logged and never returned; a path that does not exist is not an error for fs::remove.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) logger()->warn("updater: remove {}: {}", path.string(), ec.message());
}

// An fsync on the directory makes a rename inside it durable; if the folder cannot be opened, the
// sync is skipped.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

fs::path older_previous_of(const fs::path& program) {
  fs::path p = program;
  p += kOlderPrevious;
  return p;
}

// The digest of a whole file, read piece by piece.
std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  util::Sha256 digest;
  // A 64 KiB stack buffer. EINTR repeats the read; any other error closes the descriptor before
  // returning.
  char buf[64 * 1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(fmt::format("read {}: {}", path.string(), std::strerror(e)));
    }
    digest.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return digest.final();
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  // Device and inode are compared, so two paths to one file match; a failed stat on either side
  // means "not the same".
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void write_or_warn(const fs::path& dir, const TrialRecord& record) {
  if (auto written = write_trial_record(dir, record); !written) logger()->warn("updater: {}", written.error());
}

}  // namespace

const ReleaseId* TrialRecord::failed_version(std::string_view version) const {
  // A linear search, which is fine because read and fail keep the list at most kFailedKept long.
  for (const ReleaseId& r : failed)
    if (r.version == version) return &r;
  return nullptr;
}

void TrialRecord::fail(const ReleaseId& release) {
  // Erasing first moves a repeated release to the end instead of listing it twice. Entries beyond
  // kFailedKept are dropped from the oldest end, and giving a release up also ends its count and
  // any trial.
  std::erase(failed, release);
  failed.push_back(release);
  if (failed.size() > kFailedKept) failed.erase(failed.begin(), failed.end() - kFailedKept);
  if (tries && tries->release == release) tries.reset();
  trial.reset();
}

int TrialRecord::count_failed_try(const ReleaseId& release) {
  trial.reset();
  // A try for another release restarts the count. E.g. with A at 1, a failure of B stores B at 1
  // and forgets A, so only consecutive failures of one release add up.
  if (!tries || tries->release != release) tries = FailedTries{release, 0};
  const int count = ++tries->count;
  // At kTriesAllowed the release moves to failed and its count is cleared, but the number reached
  // is still returned.
  if (count >= kTriesAllowed) fail(release);
  return count;
}

TrialRecord read_trial_record(const fs::path& dir) {
  TrialRecord record;
  auto text = util::read_file(dir / kTrialFile);
  // A missing, unreadable or non-JSON file reads as an empty record, not as an error.
  if (!text) return record;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return record;
  if (auto t = j.find("trial"); t != j.end()) {
    if (auto release = release_of(*t)) {
      Trial trial{*release, text_of(*t, "previous_version"), text_of(*t, "program")};
      // ran_s counts only as a positive integer; otherwise the trial starts with no run time.
      if (auto ran = t->find("ran_s"); ran != t->end() && ran->is_number_integer() && ran->get<long long>() > 0)
        trial.ran = std::chrono::seconds(ran->get<long long>());
      // A trial without a program path is dropped whole.
      if (!trial.program.empty()) record.trial = std::move(trial);
    }
  }
  if (auto t = j.find("tries"); t != j.end()) {
    if (auto release = release_of(*t)) {
      auto count = t->find("count");
      // A count of zero or less is dropped.
      if (count != t->end() && count->is_number_integer() && count->get<int>() > 0)
        record.tries = FailedTries{*release, count->get<int>()};
    }
  }
  if (auto f = j.find("failed"); f != j.end() && f->is_array())
    for (const auto& entry : *f)
      if (auto release = release_of(entry)) record.failed.push_back(*release);
  // The newest kFailedKept are kept, the tail of the list.
  if (record.failed.size() > kFailedKept) record.failed.erase(record.failed.begin(), record.failed.end() - kFailedKept);
  return record;
}

std::expected<void, std::string> write_trial_record(const fs::path& dir, const TrialRecord& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (record.trial) {
    nlohmann::ordered_json t = json_of(record.trial->release);
    t["previous_version"] = record.trial->previous_version;
    t["program"] = record.trial->program;
    t["ran_s"] = record.trial->ran.count();
    j["trial"] = std::move(t);
  }
  if (record.tries) {
    nlohmann::ordered_json t = json_of(record.tries->release);
    t["count"] = record.tries->count;
    j["tries"] = std::move(t);
  }
  // failed is always written, even when empty; trial and tries appear only when set.
  j["failed"] = nlohmann::ordered_json::array();
  for (const ReleaseId& r : record.failed) j["failed"].push_back(json_of(r));
  const fs::path file = dir / kTrialFile;
  fs::path tmp = file;
  tmp += ".tmp";
  // The replace handler turns invalid UTF-8 in a stored string into replacement characters instead
  // of throwing.
  auto written = util::replace_file(file, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), tmp, 0600);
  if (!written) return std::unexpected(written.error().text);
  return {};
}

fs::path next_of(const fs::path& program) {
  fs::path p = program;
  p += ".next";
  return p;
}

StartSettlement settle_trial_at_start(const fs::path& dir, const fs::path& program, bool from_next,
                                      std::string_view version, const fs::path& running,
                                      const RunsElsewhereFn& runs_elsewhere) {
  TrialRecord record = read_trial_record(dir);
  const fs::path next = next_of(program);
  std::error_code ec;
  // The ".previous" file that older releases kept is removed on every start.
  if (fs::exists(older_previous_of(program), ec)) remove_quietly(older_previous_of(program));
  if (!record.trial) {
    // A release whose trial ended before its file went.
    if (!from_next && fs::exists(next, ec)) remove_quietly(next);
    return {};
  }
  const Trial trial = *record.trial;
  // A record naming another program path belongs to another copy and is left untouched.
  if (trial.program != program.string()) return {};  // another copy's trial
  // Same version as this program: from ".next" the file's digest decides whether this start is the
  // trial. From the program path, the release was already renamed in, so the record is cleared.
  if (trial.release.version == version) {
    if (from_next) {
      // The record may name another build of this version put at ".next" since this one started.
      auto digest = file_sha256(running);
      // A match returns the trial for trial_watch; false means this start does not leave the
      // player to another process.
      if (digest && *digest == trial.release.sha256) return {trial, false};
      logger()->error("updater: the release on trial is version {} with sha256 {}, but this program's file has {}; "
                      "this program is not on trial and never becomes the program",
                      version, short_digest(trial.release.sha256),
                      digest ? short_digest(*digest) : "none (" + digest.error() + ")");
      return {};
    }
    // Renamed into place at the end of its trial, before the record said so.
    if (record.tries && record.tries->release == trial.release) record.tries.reset();
    record.trial.reset();
    write_or_warn(dir, record);
    logger()->info("updater: version {} has passed its trial and is the program", version);
    return {};
  }
  // A different version with no ".next", started from the program path: the swap never happened,
  // so the trial is dropped without counting a try.
  if (!from_next && !fs::exists(next, ec)) {
    // Cut short before the release was in place: it never ran.
    record.trial.reset();
    write_or_warn(dir, record);
    logger()->warn("updater: the install of release {} did not finish; a later round installs it again",
                   trial.release.version);
    return {};
  }
  // If the release runs from ".next" in another process, this start reports that (true) and
  // changes nothing.
  if (!from_next && runs_elsewhere && runs_elsewhere(next)) {
    // Between its own restart and its lock: the trial goes on.
    logger()->info("updater: release {} is on trial and runs; this start leaves the player to it",
                   trial.release.version);
    return {std::nullopt, true};
  }
  // A crash, a shutdown or a power cut ended the trial: the program path still holds this program.
  const int count = record.count_failed_try(trial.release);
  if (!from_next) remove_quietly(next);
  write_or_warn(dir, record);
  const std::string what_runs =
      from_next ? fmt::format("this program runs from {} but reports version {}", next.string(), version)
                : fmt::format("the program that ran before ({}) runs", version);
  logger()->error("updater: release {} (sha256 {}) did not finish its trial (try {} of {}); {}, and {}",
                  trial.release.version, short_digest(trial.release.sha256), count, kTriesAllowed, what_runs,
                  count >= kTriesAllowed ? "this release will not be installed again"
                                         : "the release will be tried again at a later round");
  return {};
}

std::expected<int, std::string> count_failed_try(const fs::path& dir, const fs::path& program, const ReleaseId& release) {
  // The count first: a start that finds the trial without its file takes it for an install
  // that never finished.
  std::string problems;
  TrialRecord record = read_trial_record(dir);
  const int count = record.count_failed_try(release);
  // A write error and a remove error are joined with "; " into one error. A failed write does not
  // stop the removal, and the count is returned only when both succeed.
  if (auto written = write_trial_record(dir, record); !written) problems = written.error();
  std::error_code ec;
  fs::remove(next_of(program), ec);
  if (ec) problems += fmt::format("{}remove {}: {}", problems.empty() ? "" : "; ", next_of(program).string(), ec.message());
  if (!problems.empty()) return std::unexpected(problems);
  return count;
}

void drop_trial(const fs::path& dir, const fs::path& program, std::string_view version) {
  TrialRecord record = read_trial_record(dir);
  // Acts only when the trial matches both version and program path; otherwise nothing changes and
  // nothing is logged.
  if (!record.trial || record.trial->release.version != version || record.trial->program != program.string()) return;
  const Trial trial = *record.trial;
  record.trial.reset();
  write_or_warn(dir, record);
  remove_quietly(next_of(program));
  logger()->info("updater: the trial of version {} was ended by hand; the program path keeps version {}, and the "
                 "release will be installed again at a later round",
                 trial.release.version, trial.previous_version);
}

shell::Task<void> trial_watch(shell::App app, fs::path dir, fs::path program, Trial trial, std::chrono::seconds period,
                              shell::SleepFn sleep, fs::path running, TrialProof proof) {
  // The time run adds up across the release's deliberate restarts; a crash or a power cut loses
  // at most one note's worth.
  while (trial.ran < period) {
    // Each step is at most kTrialNoteEvery and never passes period; e.g. with 20 s left and a
    // longer kTrialNoteEvery, the step is 20 s.
    const std::chrono::seconds step = std::min(kTrialNoteEvery, period - trial.ran);
    co_await sleep(step);
    trial.ran += step;
    // The last step writes no note; the screen check and the commit follow at once.
    if (trial.ran >= period) break;
    auto note = [&dir, &trial] {
      TrialRecord record = read_trial_record(dir);
      // A note is written only while the stored trial is still this one, so a trial that was
      // replaced or ended is not brought back.
      if (!record.trial || !record.trial->same_as(trial)) return;
      record.trial->ran = trial.ran;
      write_or_warn(dir, record);
    };
    co_await app.runtime().blocking(std::move(note));
  }
  // Running is not enough: the screen must work too.
  std::chrono::seconds waited{0};
  // A missing screen_works counts as not working, so without it the watch fails after the grace.
  // waited counts one-second polls.
  for (; !(proof.screen_works && proof.screen_works()); ++waited) {
    if (waited >= proof.grace) {
      const std::string why = fmt::format(
          "updater: version {} has run {} s but its screen does not work (its window thread does not answer or its "
          "page has shown no screen); the program path keeps version {}",
          trial.release.version, period.count(), trial.previous_version);
      logger()->error("{}", why);
      // The record and ".next" are left as they are; proof.fail decides what follows.
      if (proof.fail) proof.fail(why);
      co_return;
    }
    co_await sleep(std::chrono::seconds(1));
  }
  auto commit = [&]() -> std::expected<void, std::string> {
    // Only what has run its trial may become the program, not whatever lies at ".next" now.
    if (!same_file(next_of(program), running))
      return std::unexpected(fmt::format("{} is not the file this program runs", next_of(program).string()));
    // One rename: a power cut leaves either program whole at the program path.
    if (::rename(next_of(program).c_str(), program.c_str()) != 0)
      return std::unexpected(fmt::format("rename {} to {}: {}", next_of(program).string(), program.string(),
                                         std::strerror(errno)));
    // From now on a restart of this process starts the program path, which holds it.
    os::note_committed();
    // The folder is synced before the record is cleared, so the rename is on disk first.
    sync_folder(program.parent_path());
    shell::set_restart_mode(shell::RestartMode::Normal);
    TrialRecord record = read_trial_record(dir);
    // Trial and tries are cleared only when they still name this release, so newer state is kept.
    if (record.trial && record.trial->same_as(trial)) record.trial.reset();
    if (record.tries && record.tries->release == trial.release) record.tries.reset();
    write_or_warn(dir, record);
    return {};
  };
  const std::expected<void, std::string> committed = co_await app.runtime().blocking(std::move(commit));
  // After a failed commit nothing is reset: the trial stays in the record and ".next" remains.
  if (!committed) {
    logger()->error("updater: version {} has run {} s but cannot become the program: {}; the program path keeps "
                    "version {}",
                    trial.release.version, period.count(), committed.error(), trial.previous_version);
    co_return;
  }
  logger()->info("updater: version {} has run {} s; it is now the program ({})", trial.release.version,
                 period.count(), program.string());
}

}  // namespace services
