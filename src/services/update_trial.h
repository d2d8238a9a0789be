#pragma once
// The self-update's A/B state. Before an update replaces the program file, the program that ran
// is kept beside it as "<program>.previous" and the release is put on trial in the file
// "updater_trial" of the application-data folder (replaced atomically, so it survives a crash).
// The new program is on trial until one of its processes has run the trial period; a failure in
// that time puts the previous program back, and the release is remembered and never installed
// again. Every function here is for the one process that holds the single-instance lock.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/runtime.h"

namespace services {

inline constexpr std::string_view kTrialFile = "updater_trial";
inline constexpr std::size_t kFailedKept = 8;

struct ReleaseId {
  std::string version;  // the signed version
  std::string sha256;   // of the program file
  friend bool operator==(const ReleaseId&, const ReleaseId&) = default;
};

struct Trial {
  ReleaseId release;
  std::string previous_version;  // the version that installed it
  std::string program;           // the program file it was installed as
  friend bool operator==(const Trial&, const Trial&) = default;
};

struct TrialRecord {
  std::optional<Trial> trial;
  std::vector<ReleaseId> failed;  // oldest first, at most kFailedKept

  // The failed release with this version, if any.
  const ReleaseId* failed_version(std::string_view version) const;
  // Adds release to the failed ones (dropping the oldest beyond kFailedKept) and ends the trial.
  void fail(const ReleaseId& release);
};

// A missing, unreadable or malformed file reads as an empty record.
TrialRecord read_trial_record(const std::filesystem::path& dir);
std::expected<void, std::string> write_trial_record(const std::filesystem::path& dir, const TrialRecord& record);

// "<program>.previous".
std::filesystem::path previous_of(const std::filesystem::path& program);

// Makes program's current file its ".previous": a hard link (a copy where the file system has
// none) under a temporary name, renamed into place.
std::expected<void, std::string> keep_previous(const std::filesystem::path& program);

// At start, once this process holds the lock, settles what the record says about program:
// - its release on trial is this version: returns the trial (this process is on trial);
// - this is the version that installed it and the previous program is back (the release
//   failed): the release is remembered and one error names it;
// - otherwise the trial is over or was never finished: the record drops it and the ".previous"
//   file goes.
std::optional<Trial> settle_trial_at_start(const std::filesystem::path& dir, const std::filesystem::path& program,
                                           std::string_view version);

// The new program did not take over from this one: the previous program goes back over the
// program file and the release is remembered. Error: what could not be done.
std::expected<void, std::string> undo_install(const std::filesystem::path& dir, const std::filesystem::path& program,
                                              const ReleaseId& release);

// Waits out the rest of the trial, then ends it: restarts start this program again, the record
// drops the trial, and the previous program goes.
shell::Task<void> trial_watch(shell::App app, std::filesystem::path dir, std::filesystem::path program, Trial trial,
                              std::chrono::seconds period, shell::SleepFn sleep);

}  // namespace services
