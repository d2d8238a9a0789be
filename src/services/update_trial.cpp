#include "services/update_trial.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "shell/restart.h"
#include "util/files.h"

namespace services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::telemetry";
// Shares the install's mark, so an interrupted keep is tidied with its other leftovers.
constexpr std::string_view kKeepMark = ".update-previous";

auto logger() { return logging::get(kTarget); }

std::string text_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<ReleaseId> release_of(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  ReleaseId r{text_of(j, "version"), text_of(j, "sha256")};
  if (r.version.empty()) return std::nullopt;
  return r;
}

nlohmann::ordered_json json_of(const ReleaseId& r) { return {{"version", r.version}, {"sha256", r.sha256}}; }

std::string short_digest(const std::string& sha256) { return sha256.substr(0, 16); }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) logger()->warn("updater: remove {}: {}", path.string(), ec.message());
}

}  // namespace

const ReleaseId* TrialRecord::failed_version(std::string_view version) const {
  for (const ReleaseId& r : failed)
    if (r.version == version) return &r;
  return nullptr;
}

void TrialRecord::fail(const ReleaseId& release) {
  std::erase(failed, release);
  failed.push_back(release);
  if (failed.size() > kFailedKept) failed.erase(failed.begin(), failed.end() - kFailedKept);
  trial.reset();
}

TrialRecord read_trial_record(const fs::path& dir) {
  TrialRecord record;
  auto text = util::read_file(dir / kTrialFile);
  if (!text) return record;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return record;
  if (auto t = j.find("trial"); t != j.end()) {
    if (auto release = release_of(*t)) {
      Trial trial{*release, text_of(*t, "previous_version"), text_of(*t, "program")};
      if (!trial.program.empty()) record.trial = std::move(trial);
    }
  }
  if (auto f = j.find("failed"); f != j.end() && f->is_array())
    for (const auto& entry : *f)
      if (auto release = release_of(entry)) record.failed.push_back(*release);
  if (record.failed.size() > kFailedKept) record.failed.erase(record.failed.begin(), record.failed.end() - kFailedKept);
  return record;
}

std::expected<void, std::string> write_trial_record(const fs::path& dir, const TrialRecord& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (record.trial) {
    nlohmann::ordered_json t = json_of(record.trial->release);
    t["previous_version"] = record.trial->previous_version;
    t["program"] = record.trial->program;
    j["trial"] = std::move(t);
  }
  j["failed"] = nlohmann::ordered_json::array();
  for (const ReleaseId& r : record.failed) j["failed"].push_back(json_of(r));
  const fs::path file = dir / kTrialFile;
  fs::path tmp = file;
  tmp += ".tmp";
  auto written = util::replace_file(file, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), tmp, 0600);
  if (!written) return std::unexpected(written.error().text);
  return {};
}

fs::path previous_of(const fs::path& program) {
  fs::path p = program;
  p += ".previous";
  return p;
}

std::expected<void, std::string> keep_previous(const fs::path& program) {
  const fs::path tmp = program.parent_path() / fmt::format(".{}{}-{}", program.filename().string(), kKeepMark, ::getpid());
  std::error_code ec;
  fs::remove(tmp, ec);
  if (::link(program.c_str(), tmp.c_str()) != 0) {
    const int link_error = errno;
    fs::copy_file(program, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return std::unexpected(fmt::format("keep {}: link: {}; copy: {}", program.string(), std::strerror(link_error), ec.message()));
    fs::permissions(tmp, fs::status(program).permissions(), ec);
  }
  if (::rename(tmp.c_str(), previous_of(program).c_str()) != 0) {
    const int e = errno;
    fs::remove(tmp, ec);
    return std::unexpected(fmt::format("rename {} to {}: {}", tmp.string(), previous_of(program).string(), std::strerror(e)));
  }
  return {};
}

std::optional<Trial> settle_trial_at_start(const fs::path& dir, const fs::path& program, std::string_view version) {
  TrialRecord record = read_trial_record(dir);
  const fs::path previous = previous_of(program);
  std::error_code ec;
  const bool kept = fs::exists(previous, ec);
  if (!record.trial) {
    // Nothing on trial: a ".previous" is left over from a trial that ended before its removal.
    if (kept) remove_quietly(previous);
    return std::nullopt;
  }
  const Trial trial = *record.trial;
  if (trial.program != program.string()) return std::nullopt;  // another copy's trial
  if (trial.release.version == version) {
    if (kept) return trial;
    // Nothing to go back to: this program simply runs on.
    logger()->warn("updater: version {} is on trial but {} is gone; the trial ends", version, previous.string());
  } else if (trial.previous_version == version && !kept) {
    // The failed program's restart put this one back (the rename took its ".previous").
    record.fail(trial.release);
    logger()->error(
        "updater: release {} (sha256 {}) failed in its trial; the previous program ({}) is back in place and runs, and "
        "this release will not be installed again",
        trial.release.version, short_digest(trial.release.sha256), version);
  } else if (kept) {
    // The install stopped before the new program took over (or this is neither program).
    remove_quietly(previous);
  }
  record.trial.reset();
  if (auto written = write_trial_record(dir, record); !written) logger()->warn("updater: {}", written.error());
  return std::nullopt;
}

std::expected<void, std::string> undo_install(const fs::path& dir, const fs::path& program, const ReleaseId& release) {
  std::string problems;
  if (::rename(previous_of(program).c_str(), program.c_str()) != 0)
    problems = fmt::format("put back {}: {}", previous_of(program).string(), std::strerror(errno));
  TrialRecord record = read_trial_record(dir);
  record.fail(release);
  if (auto written = write_trial_record(dir, record); !written)
    problems += (problems.empty() ? "" : "; ") + written.error();
  if (!problems.empty()) return std::unexpected(problems);
  return {};
}

shell::Task<void> trial_watch(shell::App app, fs::path dir, fs::path program, Trial trial, std::chrono::seconds period,
                              shell::SleepFn sleep) {
  co_await sleep(period);
  // First: a failure from now on restarts this program, not the one before.
  shell::set_restart_mode(shell::RestartMode::Normal);
  auto end = [&] {
    TrialRecord record = read_trial_record(dir);
    if (record.trial == trial) {
      record.trial.reset();
      if (auto written = write_trial_record(dir, record); !written) logger()->warn("updater: {}", written.error());
    }
    remove_quietly(previous_of(program));
  };
  co_await app.runtime().blocking(std::move(end));
  logger()->info("updater: version {} has run {} s; the previous program is removed", trial.release.version,
                 period.count());
}

}  // namespace services
