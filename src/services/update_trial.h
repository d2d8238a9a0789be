#pragma once
// The self-update's trial. A release is installed beside the program file as "<program>.next"
// and put on trial in the file "updater_trial" of the application-data folder (replaced
// atomically, so it survives a crash). It runs from there until one of its processes has run
// the trial period; only then is it renamed over the program file. The program file therefore
// only ever holds a program that has run: a trial that fails or is cut short (a crash, a
// shutdown, a power cut) leaves it as it was, and its next start counts the unfinished trial as
// a failed try. A release is given up after kTriesAllowed failed tries and never installed
// again. Every function here is for the one process that holds the single-instance lock.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/runtime.h"

namespace services {

inline constexpr std::string_view kTrialFile = "updater_trial";
inline constexpr std::size_t kFailedKept = 8;
// One slow start alone does not block a release for good.
inline constexpr int kTriesAllowed = 2;

struct ReleaseId {
  std::string version;  // the signed version
  std::string sha256;   // of the program file
  friend bool operator==(const ReleaseId&, const ReleaseId&) = default;
};

struct Trial {
  ReleaseId release;
  std::string previous_version;  // the version that installed it
  std::string program;           // the program path it is to become
  // How long its processes have run the trial so far: a deliberate restart goes on from there.
  std::chrono::seconds ran{0};
  friend bool operator==(const Trial&, const Trial&) = default;
  // The same release on trial for the same program, however long it has run.
  bool same_as(const Trial& o) const { return release == o.release && program == o.program; }
};

// The failed tries of a release that has not been given up.
struct FailedTries {
  ReleaseId release;
  int count = 0;
  friend bool operator==(const FailedTries&, const FailedTries&) = default;
};

struct TrialRecord {
  std::optional<Trial> trial;
  std::optional<FailedTries> tries;
  std::vector<ReleaseId> failed;  // given up, oldest first, at most kFailedKept

  // The failed release with this version, if any.
  const ReleaseId* failed_version(std::string_view version) const;
  // Adds release to the failed ones (dropping the oldest beyond kFailedKept) and ends the trial.
  void fail(const ReleaseId& release);
  // Counts one failed try of release and ends the trial; the last allowed one gives it up.
  // Result: the tries counted so far (kTriesAllowed: given up).
  int count_failed_try(const ReleaseId& release);
};

// A missing, unreadable or malformed file reads as an empty record.
TrialRecord read_trial_record(const std::filesystem::path& dir);
std::expected<void, std::string> write_trial_record(const std::filesystem::path& dir, const TrialRecord& record);

// "<program>.next": where a release waits and runs during its trial.
std::filesystem::path next_of(const std::filesystem::path& program);

// What a start makes of the record.
struct StartSettlement {
  std::optional<Trial> trial;  // this process is the release on trial
  // The release on trial runs in another process that is restarting itself: this start is not
  // the player and must leave the lock to it; nothing was counted.
  bool release_runs = false;
};

// Whether a process other than this one runs the given file.
using RunsElsewhereFn = std::function<bool(const std::filesystem::path& file)>;

// At start, once this process holds the lock, settles what the record says about program
// (from_next: this process runs from "<program>.next"; running: the file this process runs, for
// example "/proc/self/exe"):
// - its release on trial is this version, this process runs from ".next" and running has the
//   recorded digest: returns the trial (this process is on trial; a deliberate restart started
//   it again); with another digest it is another build, which is not on trial and runs normally;
// - it is this version at the program path: the trial passed and its file was renamed into
//   place just before the end; the record drops it;
// - the release never reached ".next" (the install was cut short): the record drops it;
// - ".next" still runs in another process (restarting itself): release_runs, nothing counted;
// - otherwise the trial was not finished: one failed try is counted, one error names the
//   release, and ".next" goes.
// With nothing on trial a leftover ".next" goes; a ".previous" left by an older release's
// updater goes at any start.
StartSettlement settle_trial_at_start(const std::filesystem::path& dir, const std::filesystem::path& program,
                                      bool from_next, std::string_view version, const std::filesystem::path& running,
                                      const RunsElsewhereFn& runs_elsewhere);

// The release did not take over from this process: ".next" goes and one failed try is
// counted. Result: the tries counted so far; error: what could not be done.
std::expected<int, std::string> count_failed_try(const std::filesystem::path& dir, const std::filesystem::path& program,
                                                 const ReleaseId& release);

// A person ended the trial (Ctrl+Q, the window closed): it ends without counting as failed,
// ".next" goes, and a later round installs the release again.
// Nothing when version is not on trial.
void drop_trial(const std::filesystem::path& dir, const std::filesystem::path& program, std::string_view version);

// How often the time run so far is noted in the record.
inline constexpr std::chrono::seconds kTrialNoteEvery{10};

// What proves that the release works, besides running: its screen.
struct TrialProof {
  // Its window thread answers and its player page has shown its first screen.
  std::function<bool()> screen_works;
  // How long past the trial period the screen may take to prove itself.
  std::chrono::seconds grace{30};
  // The release failed its trial (why); in the program this restarts as a failure does, so the
  // program path starts and the try is counted.
  std::function<void(const std::string& why)> fail;
};

// Waits out the rest of the trial (the period less what trial.ran says), noting the time run so
// far in the record every kTrialNoteEvery; then waits, at most proof.grace, for the screen to
// work, or fails the trial through proof.fail. Then makes the release the program: ".next" is
// renamed over the program path, restarts start the program path, and the record drops the
// trial. Only when ".next" is still the very file this process runs (running, same device and
// inode); otherwise nothing is renamed and an error says why.
shell::Task<void> trial_watch(shell::App app, std::filesystem::path dir, std::filesystem::path program, Trial trial,
                              std::chrono::seconds period, shell::SleepFn sleep, std::filesystem::path running,
                              TrialProof proof);

}  // namespace services
