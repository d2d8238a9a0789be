/*
 * Tests the trial that a downloaded release must pass before it replaces the program. The release
 * waits at the program's ".next" path, and a record file in the state folder holds the trial, the
 * failed tries counted for one release and the releases given up. Each test writes a record and
 * the files, then calls one service: settle_trial_at_start, count_failed_try, drop_trial, or the
 * trial_watch coroutine run on a runtime. It then reads back the record, the files and the new log
 * lines. Restart mode is shared by every test, so tests that set it to Trial set it back to Normal
 * at their end.
 */
#include "services/update_trial.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/restart.h"
#include "support/log_lines.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "util/digest.h"
#include "util/files.h"

namespace fs = std::filesystem;
using services::ReleaseId;
using services::Trial;
using services::TrialRecord;

namespace {

// Replaces the file's contents with the bytes. The temporary stream closes at the end of the
// statement, so the bytes are on disk before the next line reads them.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Each test gets a fresh temporary folder that holds the program path, its ".next" path, the
// record file and the "running" file.
struct UpdateTrial : ::testing::Test {
  testing_support::TempDir dir;
  // Collects the lines logged under this name. Tests note the count before a call so they check
  // only the lines that call added.
  testing_support::LogLines log{"vorlinax_app_lib::telemetry"};
  fs::path program = dir / "orvanteel";
  // The path where a release waits for its trial; the cases below call it ".next".
  fs::path next = services::next_of(program);
  // The file the process under test runs: the release's bytes.
  fs::path running = dir / "running";
  // The release is identified by version and this digest, which is the digest of the bytes the
  // constructor writes to the running file, so the running file matches the release.
  const std::string digest = util::sha256_hex("release");
  const ReleaseId release{"1.78.9", digest};

  UpdateTrial() { write(running, "release"); }

  // Every trial built here uses the fixture's digest and names this copy's program path. The last
  // settle case depends on this, because its record names another path and so belongs to another
  // copy.
  Trial trial_of(const std::string& version, const std::string& previous_version) {
    return Trial{{version, digest}, previous_version, program.string()};
  }
  // A screen that works from the start.
  static services::TrialProof works() {
    services::TrialProof proof;
    proof.screen_works = [] { return true; };
    proof.fail = [](const std::string& why) { ADD_FAILURE() << "the trial failed: " << why; };
    return proof;
  }
  // Writes a record that holds only this trial. Any tries or failed releases from an earlier
  // record are dropped.
  void record_trial(const Trial& trial) {
    TrialRecord record;
    record.trial = trial;
    ASSERT_TRUE(services::write_trial_record(dir.path(), record));
  }
};

// What a start finds, for each way the last update can have ended.
TEST_F(UpdateTrial, AStartSettlesWhatTheRecordSays) {
  // One row per way the last update can have ended: the record and files before a start, and what
  // the start, the record and the log must show afterwards.
  struct Case {
    const char* name;
    std::optional<Trial> recorded;
    int tries_before;     // failed tries of 1.78.9 already counted
    std::string version;  // this program's version
    bool from_next;       // this process runs from ".next"
    bool next_there;
    std::string runs;     // the bytes of the file this process runs
    bool release_alive;   // another process runs ".next"
    bool on_trial;        // the start is the release on trial
    bool release_runs;    // the start leaves the player to the release
    bool trial_stays;     // the record still names a trial afterwards
    int tries_after;      // 0: none counted (or given up)
    bool given_up;        // the release is remembered as failed
    bool next_stays;      // ".next" still there afterwards
    std::string error;    // the one error line's end, if any
  };
  // The trial that every row except the last records: 1.78.9 replacing 1.78.8 at this copy's
  // program path.
  const std::optional<Trial> t = trial_of("1.78.9", "1.78.8");
  const std::string ran_before = "the program that ran before (1.78.8) runs";
  // Example, "the second failed try": one try is already counted, and this process runs 1.78.8 but
  // not from .next. The try makes 2 of 2, so the count is cleared (0), 1.78.9 is remembered as
  // given up, .next is removed and the trial leaves the record.
  const Case cases[] = {
      {"the release starts for its trial", t, 0, "1.78.9", true, true, "release", false, true, false, true, 0, false,
       true, ""},
      {"the release is restarted during its trial", t, 1, "1.78.9", true, true, "release", false, true, false, true, 1,
       false, true, ""},
      {"another build of the version runs from .next", t, 0, "1.78.9", true, true, "other build", false, false, false,
       true, 0, false, true, ""},
      {"the release's bytes report another version", t, 0, "1.78.7", true, true, "release", false, false, false, false,
       1, false, true,
       "(try 1 of 2); this program runs from " + next.string() + " but reports version 1.78.7, and the release will "
       "be tried again at a later round"},
      {"an unfinished trial: the first failed try", t, 0, "1.78.8", false, true, "", false, false, false, false, 1,
       false, false, "(try 1 of 2); " + ran_before + ", and the release will be tried again at a later round"},
      {"an unfinished trial: the second failed try", t, 1, "1.78.8", false, true, "", false, false, false, false, 0,
       true, false, "(try 2 of 2); " + ran_before + ", and this release will not be installed again"},
      {"the release runs, restarting itself", t, 1, "1.78.8", false, true, "", true, false, true, true, 1, false, true,
       ""},
      {"renamed into place before the record said so", t, 1, "1.78.9", false, false, "", false, false, false, false, 0,
       false, false, ""},
      {"the install stopped before the release was in place", t, 0, "1.78.8", false, false, "", false, false, false,
       false, 0, false, false, ""},
      {"no trial, a leftover .next", std::nullopt, 0, "1.78.8", false, true, "", false, false, false, false, 0, false,
       false, ""},
      {"another copy's trial", Trial{{"1.78.9", "x"}, "1.78.8", "/elsewhere/orvanteel"}, 0, "1.78.8", false, true, "",
       false, false, false, true, 0, false, true, ""},
  };
  // All rows share one folder, so each row first removes the record and .next that the row before
  // it left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() / services::kTrialFile);
    fs::remove(next);
    TrialRecord record;
    record.trial = c.recorded;
    // A FailedTries entry is written only when the row has tries. With 0 there is none, and the
    // read below counts a missing entry as 0.
    if (c.tries_before) record.tries = services::FailedTries{release, c.tries_before};
    ASSERT_TRUE(services::write_trial_record(dir.path(), record));
    // .next always holds the release's bytes. The row's runs string goes to the running file, so
    // "other build" makes the file this process runs differ from the trial's digest.
    if (c.next_there) write(next, "release");
    write(running, c.runs);
    std::vector<fs::path> asked;
    // Stands in for the check of whether another process runs a file. It records each path it is
    // asked about, and the check below expects only .next when the answer is yes.
    const services::RunsElsewhereFn runs_elsewhere = [&](const fs::path& file) {
      asked.push_back(file);
      return c.release_alive;
    };
    const std::size_t before = log.lines().size();

    const services::StartSettlement settled =
        services::settle_trial_at_start(dir.path(), program, c.from_next, c.version, running, runs_elsewhere);
    EXPECT_EQ(settled.trial.has_value(), c.on_trial);
    EXPECT_EQ(settled.release_runs, c.release_runs);
    if (c.release_alive) EXPECT_EQ(asked, std::vector<fs::path>{next});
    const TrialRecord after = services::read_trial_record(dir.path());
    EXPECT_EQ(after.trial.has_value(), c.trial_stays);
    // A record with no tries entry counts as 0, which tables tries_after = 0 for both "none
    // counted" and "given up".
    EXPECT_EQ(after.tries ? after.tries->count : 0, c.tries_after);
    EXPECT_EQ(after.failed_version("1.78.9") != nullptr, c.given_up);
    EXPECT_EQ(fs::exists(next), c.next_stays);
    std::vector<std::string> errors;
    const auto lines = log.lines();
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].starts_with("error ")) errors.push_back(lines[i]);
    // This row's error reports two digests, the trial's and the running file's, each cut to 16 hex
    // digits, so it is checked on its own instead of through the common prefix below.
    if (std::string(c.name) == "another build of the version runs from .next") {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "error updater: the release on trial is version 1.78.9 with sha256 " + digest.substr(0, 16) +
                               ", but this program's file has " + util::sha256_hex("other build").substr(0, 16) +
                               "; this program is not on trial and never becomes the program");
    } else if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, that is when errors is not
      // empty, so front() has an element to read.
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      // The common prefix names the release by version and the first 16 hex digits of its digest.
      // Each row's error field gives the try count and what happens next.
      EXPECT_EQ(errors, std::vector<std::string>{"error updater: release 1.78.9 (sha256 " + digest.substr(0, 16) +
                                                 ") did not finish its trial " + c.error});
    }
  }
}

// Twelve distinct releases fail in turn and then 1.0.11 fails again. The list must keep only the
// newest kFailedKept, from 1.0.4 to 1.0.11, and must hold 1.0.11 once.
TEST_F(UpdateTrial, TheRecordKeepsTheLastFailedReleasesOnceEach) {
  TrialRecord record;
  for (int i = 0; i < 12; ++i) record.fail({"1.0." + std::to_string(i), "d"});
  record.fail({"1.0.11", "d"});
  record.trial = trial_of("2.0.0", "1.0.0");
  record.tries = services::FailedTries{release, 1};
  ASSERT_TRUE(services::write_trial_record(dir.path(), record));
  const TrialRecord read = services::read_trial_record(dir.path());
  ASSERT_EQ(read.failed.size(), services::kFailedKept);
  EXPECT_EQ(read.failed.front().version, "1.0.4");
  EXPECT_EQ(read.failed.back().version, "1.0.11");
  EXPECT_EQ(read.trial, record.trial);
  EXPECT_EQ(read.tries, record.tries);

  // Empty text, text that is not JSON, JSON that is not an object, and an object whose fields have
  // the wrong types. Each must read as a record with no trial and no failed releases.
  for (const char* bad : {"", "not json", "[1,2]", R"({"trial":{"version":1},"failed":"x"})"}) {
    write(dir.path() / services::kTrialFile, bad);
    const TrialRecord empty = services::read_trial_record(dir.path());
    EXPECT_FALSE(empty.trial) << bad;
    EXPECT_TRUE(empty.failed.empty()) << bad;
  }
}

// Tries of another release start the count afresh; a given-up release is remembered once.
TEST_F(UpdateTrial, FailedTriesAreCountedPerRelease) {
  TrialRecord record;
  // Same version but a different digest, so it counts as another release.
  const ReleaseId other{"1.78.9", std::string(64, 'b')};  // rebuilt: another digest
  EXPECT_EQ(record.count_failed_try(release), 1);
  // A try of another release replaces the count for the first one and starts again at 1.
  EXPECT_EQ(record.count_failed_try(other), 1);
  EXPECT_EQ(record.count_failed_try(other), 2);
  EXPECT_FALSE(record.tries);
  EXPECT_EQ(record.failed, std::vector<ReleaseId>{other});
  ASSERT_TRUE(services::write_trial_record(dir.path(), record));

  // The old process after a release that did not take over: its file goes too.
  write(next, "release");
  // record_trial replaces the record written above with one that holds only this trial, so the
  // folder-level count starts from no tries.
  record_trial(trial_of("1.78.9", "1.78.8"));
  // Counting a try through the folder also ends the trial and removes .next, as the next checks
  // expect.
  EXPECT_EQ(services::count_failed_try(dir.path(), program, release), 1);
  EXPECT_FALSE(fs::exists(next));
  const TrialRecord read = services::read_trial_record(dir.path());
  EXPECT_FALSE(read.trial);
  EXPECT_EQ(read.tries, (services::FailedTries{release, 1}));
  // The record file must be readable and writable by its owner only.
  EXPECT_EQ(fs::status(dir.path() / services::kTrialFile).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
}

TEST_F(UpdateTrial, ATrialEndedByHandIsNotCounted) {
  write(next, "release");
  record_trial(trial_of("1.78.9", "1.78.8"));
  // A version other than the one on trial leaves the trial in place.
  services::drop_trial(dir.path(), program, "1.78.8");  // not the version on trial
  EXPECT_TRUE(services::read_trial_record(dir.path()).trial);
  // Dropping the matching version ends the trial without counting a try or remembering the release
  // as failed, and it removes .next.
  services::drop_trial(dir.path(), program, "1.78.9");
  const TrialRecord after = services::read_trial_record(dir.path());
  EXPECT_FALSE(after.trial);
  EXPECT_FALSE(after.tries);
  EXPECT_TRUE(after.failed.empty());
  EXPECT_FALSE(fs::exists(next));
}

TEST_F(UpdateTrial, APassedTrialMakesTheReleaseTheProgram) {
  auto rt = std::make_shared<shell::Runtime>(1, 1);
  shell::App app{rt};
  write(program, "old program");
  write(next, "new program");
  fs::permissions(next, static_cast<fs::perms>(0751));
  const Trial trial = trial_of("1.78.9", "1.78.8");
  TrialRecord record;
  record.trial = trial;
  record.tries = services::FailedTries{release, 1};
  record.fail({"1.78.7", "b"});
  ASSERT_TRUE(services::write_trial_record(dir.path(), record));
  shell::set_restart_mode(shell::RestartMode::Trial);
  auto waited = std::make_shared<std::chrono::steady_clock::duration>();
  auto mode_then = std::make_shared<shell::RestartMode>();
  // Returns at once so the whole period passes without waiting. It keeps the length of the last
  // pause and the restart mode during that pause.
  shell::SleepFn sleep = [waited, mode_then](std::chrono::steady_clock::duration d) -> shell::Task<void> {
    *waited = d;
    *mode_then = shell::restart_mode();
    co_return;
  };
  testing_support::run_task(
      *rt, services::trial_watch(app, dir.path(), program, trial, std::chrono::seconds(300), sleep, next, works()));
  rt->stop();
  EXPECT_EQ(*waited, services::kTrialNoteEvery);
  EXPECT_EQ(*mode_then, shell::RestartMode::Trial);
  // Trial mode holds during the pauses and is set back to Normal only once the release is the
  // program.
  EXPECT_EQ(shell::restart_mode(), shell::RestartMode::Normal);
  EXPECT_FALSE(fs::exists(next));
  // The program path now holds .next's bytes and .next is gone, so the release was moved into
  // place.
  EXPECT_EQ(*util::read_file(program), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  const TrialRecord after = services::read_trial_record(dir.path());
  EXPECT_FALSE(after.trial);
  EXPECT_FALSE(after.tries);
  EXPECT_EQ(after.failed, record.failed);
  EXPECT_EQ(log.lines().back(),
            "info updater: version 1.78.9 has run 300 s; it is now the program (" + program.string() + ")");
}

// Only the file that ran its trial becomes the program: not another build put at ".next" since.
TEST_F(UpdateTrial, TheCommitRenamesOnlyTheFileThisProcessRuns) {
  for (const bool next_there : {true, false}) {
    SCOPED_TRACE(next_there ? "another file at .next" : "no .next");
    auto rt = std::make_shared<shell::Runtime>(1, 1);
    shell::App app{rt};
    write(program, "old program");
    fs::remove(next);
    // Same bytes as the release but a different file, so the check goes by which file runs, not by
    // content.
    if (next_there) write(next, "release");  // the same bytes, but not the same file
    const Trial trial = trial_of("1.78.9", "1.78.8");
    record_trial(trial);
    shell::set_restart_mode(shell::RestartMode::Trial);
    shell::SleepFn sleep = [](std::chrono::steady_clock::duration) -> shell::Task<void> { co_return; };
    testing_support::run_task(
        *rt, services::trial_watch(app, dir.path(), program, trial, std::chrono::seconds(300), sleep, running, works()));
    rt->stop();
    EXPECT_EQ(*util::read_file(program), "old program");
    EXPECT_EQ(fs::exists(next), next_there);
    EXPECT_EQ(shell::restart_mode(), shell::RestartMode::Trial);
    // Still on trial, with the time run noted up to the last note before the end.
    Trial noted = trial;
    // The trial stays in the record with 290 s, the time noted at the last pause, not the full 300
    // s.
    noted.ran = std::chrono::seconds(290);
    EXPECT_EQ(services::read_trial_record(dir.path()).trial, noted);
    EXPECT_EQ(log.lines().back(), "error updater: version 1.78.9 has run 300 s but cannot become the program: " +
                                      next.string() + " is not the file this program runs; the program path keeps "
                                      "version 1.78.8");
  }
  // Restart mode is shared by every test, so it is set back to Normal here.
  shell::set_restart_mode(shell::RestartMode::Normal);
}

// The time run adds up across the release's processes: each notes it in the record as it goes,
// and a process started again waits only for the rest.
TEST_F(UpdateTrial, TheTrialTimeAddsUpAcrossRestarts) {
  // ran_before is the time already on record. The trial lasts 25 s, so a process only waits for
  // what is left.
  struct Case {
    const char* name;
    int ran_before;                 // seconds on record when this process starts
    std::vector<int> sleeps;        // the pauses of the trial, in seconds
    std::vector<int> ran_on_record;  // what the record says at each pause's start
  };
  // Example with 10 s pauses: 12 s on record leaves 13 s, so the pauses are 10 then 3, and the
  // record reads 12 then 22 at their starts.
  const Case cases[] = {
      {"a first process", 0, {10, 10, 5}, {0, 10, 20}},
      {"started again after 12 s", 12, {10, 3}, {12, 22}},
      {"started again with 5 s to go", 20, {5}, {20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_shared<shell::Runtime>(1, 1);
    shell::App app{rt};
    write(program, "old program");
    // .next gets the release's bytes, which match the digest the trial names.
    fs::copy_file(running, next, fs::copy_options::overwrite_existing);
    Trial trial = trial_of("1.78.9", "1.78.8");
    trial.ran = std::chrono::seconds(c.ran_before);
    record_trial(trial);
    EXPECT_EQ(services::read_trial_record(dir.path()).trial, trial);
    shell::set_restart_mode(shell::RestartMode::Trial);
    auto sleeps = std::make_shared<std::vector<int>>();
    auto seen = std::make_shared<std::vector<int>>();
    const fs::path folder = dir.path();
    // Reads the record at the start of each pause, so the test sees what earlier pauses noted.
    shell::SleepFn sleep = [sleeps, seen, folder](std::chrono::steady_clock::duration d) -> shell::Task<void> {
      sleeps->push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      const auto record = services::read_trial_record(folder);
      // -1 marks a record with no trial.
      seen->push_back(record.trial ? static_cast<int>(record.trial->ran.count()) : -1);
      co_return;
    };
    testing_support::run_task(
        *rt, services::trial_watch(app, dir.path(), program, trial, std::chrono::seconds(25), sleep, next, works()));
    rt->stop();
    EXPECT_EQ(*sleeps, c.sleeps);
    EXPECT_EQ(*seen, c.ran_on_record);
    // Every row ends in a commit: the program holds the release's bytes and the trial leaves the
    // record.
    EXPECT_EQ(*util::read_file(program), "release");
    EXPECT_FALSE(services::read_trial_record(dir.path()).trial);
  }
  shell::set_restart_mode(shell::RestartMode::Normal);
}

// Running is not proof enough: the release's screen must work (its window thread answers and its
// page has shown a screen) by the end of the trial or within the grace after it.
TEST_F(UpdateTrial, AReleaseWhoseScreenDoesNotWorkFailsItsTrial) {
  struct Case {
    const char* name;
    int works_after;  // checks of the screen before it works; -1: never
    bool commits;
  };
  const Case cases[] = {
      {"works at the end of the period", 0, true},
      {"works within the grace", 4, true},
      {"never works", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = std::make_shared<shell::Runtime>(1, 1);
    shell::App app{rt};
    write(program, "old program");
    fs::copy_file(running, next, fs::copy_options::overwrite_existing);
    const Trial trial = trial_of("1.78.9", "1.78.8");
    record_trial(trial);
    shell::set_restart_mode(shell::RestartMode::Trial);
    auto checks = std::make_shared<int>(0);
    auto failed = std::make_shared<std::vector<std::string>>();
    services::TrialProof proof;
    // The check counter is shared through the pointer. With works_after n, the first n checks
    // answer false and every later one answers true. With -1, every check answers false.
    proof.screen_works = [checks, c] { return c.works_after >= 0 && (*checks)++ >= c.works_after; };
    // The screen may start working within 5 s after the 15 s period ends. The "within the grace"
    // row passes only after four failed checks.
    proof.grace = std::chrono::seconds(5);
    proof.fail = [failed](const std::string& why) { failed->push_back(why); };
    shell::SleepFn sleep = [](std::chrono::steady_clock::duration) -> shell::Task<void> { co_return; };
    testing_support::run_task(*rt, services::trial_watch(app, dir.path(), program, trial, std::chrono::seconds(15),
                                                         sleep, next, std::move(proof)));
    rt->stop();
    if (c.commits) {
      EXPECT_TRUE(failed->empty());
      EXPECT_EQ(*util::read_file(program), "release");
      EXPECT_EQ(shell::restart_mode(), shell::RestartMode::Normal);
    } else {
      // The same text goes to the proof's fail callback and, with an "error " prefix, to the log.
      const std::string why = "updater: version 1.78.9 has run 15 s but its screen does not work (its window thread "
                              "does not answer or its page has shown no screen); the program path keeps version 1.78.8";
      EXPECT_EQ(*failed, std::vector<std::string>{why});
      EXPECT_EQ(log.lines().back(), "error " + why);
      EXPECT_EQ(*util::read_file(program), "old program");
      EXPECT_TRUE(fs::exists(next));
      EXPECT_EQ(shell::restart_mode(), shell::RestartMode::Trial);
      // Left on record for the program path, which counts the unfinished trial.
      EXPECT_TRUE(services::read_trial_record(dir.path()).trial);
    }
  }
  // Sets the shared restart mode back to Normal for later tests.
  shell::set_restart_mode(shell::RestartMode::Normal);
}

}  // namespace
