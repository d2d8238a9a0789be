#include "services/update_trial.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "shell/restart.h"
#include "support/log_lines.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace fs = std::filesystem;
using services::ReleaseId;
using services::Trial;
using services::TrialRecord;

namespace {

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

struct UpdateTrial : ::testing::Test {
  testing_support::TempDir dir;
  testing_support::LogLines log{"vorlinax_app_lib::telemetry"};
  fs::path program = dir / "orvanteel";
  fs::path next = services::next_of(program);
  const ReleaseId release{"1.78.9", std::string(64, 'a')};

  Trial trial_of(const std::string& version, const std::string& previous_version) {
    return Trial{{version, std::string(64, 'a')}, previous_version, program.string()};
  }
  void record_trial(const Trial& trial) {
    TrialRecord record;
    record.trial = trial;
    ASSERT_TRUE(services::write_trial_record(dir.path(), record));
  }
};

// What a start finds, for each way the last update can have ended.
TEST_F(UpdateTrial, AStartSettlesWhatTheRecordSays) {
  struct Case {
    const char* name;
    std::optional<Trial> recorded;
    int tries_before;     // failed tries of 1.78.9 already counted
    std::string running;  // this program's version
    bool from_next;       // this process runs from ".next"
    bool next_there;
    bool on_trial;    // the start is the release on trial
    int tries_after;  // 0: none counted (or given up)
    bool given_up;    // the release is remembered as failed
    bool next_stays;  // ".next" still there afterwards
    std::string error;  // the one error line's end, if any
  };
  const Case cases[] = {
      {"the release starts for its trial", trial_of("1.78.9", "1.78.8"), 0, "1.78.9", true, true, true, 0, false, true, ""},
      {"the release is restarted during its trial", trial_of("1.78.9", "1.78.8"), 1, "1.78.9", true, true, true, 1,
       false, true, ""},
      {"an unfinished trial: the first failed try", trial_of("1.78.9", "1.78.8"), 0, "1.78.8", false, true, false, 1,
       false, false, "(try 1 of 2); the program that ran before (1.78.8) runs, and the release will be tried again at a "
       "later round"},
      {"an unfinished trial: the second failed try", trial_of("1.78.9", "1.78.8"), 1, "1.78.8", false, true, false, 0,
       true, false, "(try 2 of 2); the program that ran before (1.78.8) runs, and this release will not be installed "
       "again"},
      {"renamed into place before the record said so", trial_of("1.78.9", "1.78.8"), 1, "1.78.9", false, false, false,
       0, false, false, ""},
      {"the install stopped before the release was in place", trial_of("1.78.9", "1.78.8"), 0, "1.78.8", false, false,
       false, 0, false, false, ""},
      {"no trial, a leftover .next", std::nullopt, 0, "1.78.8", false, true, false, 0, false, false, ""},
      {"another copy's trial", Trial{{"1.78.9", "x"}, "1.78.8", "/elsewhere/orvanteel"}, 0, "1.78.8", false, true, false,
       0, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() / services::kTrialFile);
    fs::remove(next);
    TrialRecord record;
    record.trial = c.recorded;
    if (c.tries_before) record.tries = services::FailedTries{release, c.tries_before};
    ASSERT_TRUE(services::write_trial_record(dir.path(), record));
    if (c.next_there) write(next, "release");
    const std::size_t before = log.lines().size();

    const std::optional<Trial> trial = services::settle_trial_at_start(dir.path(), program, c.from_next, c.running);
    EXPECT_EQ(trial.has_value(), c.on_trial);
    const TrialRecord after = services::read_trial_record(dir.path());
    EXPECT_EQ(after.trial.has_value(), c.on_trial || std::string(c.name) == "another copy's trial");
    EXPECT_EQ(after.tries ? after.tries->count : 0, c.tries_after);
    EXPECT_EQ(after.failed_version("1.78.9") != nullptr, c.given_up);
    EXPECT_EQ(fs::exists(next), c.next_stays);
    std::vector<std::string> errors;
    const auto lines = log.lines();
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].starts_with("error ")) errors.push_back(lines[i]);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{"error updater: release 1.78.9 (sha256 aaaaaaaaaaaaaaaa) did not finish "
                                                 "its trial " + c.error});
    }
  }
}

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
  const ReleaseId other{"1.78.9", std::string(64, 'b')};  // rebuilt: another digest
  EXPECT_EQ(record.count_failed_try(release), 1);
  EXPECT_EQ(record.count_failed_try(other), 1);
  EXPECT_EQ(record.count_failed_try(other), 2);
  EXPECT_FALSE(record.tries);
  EXPECT_EQ(record.failed, std::vector<ReleaseId>{other});
  ASSERT_TRUE(services::write_trial_record(dir.path(), record));

  // The old process after a release that did not take over: its file goes too.
  write(next, "release");
  record_trial(trial_of("1.78.9", "1.78.8"));
  EXPECT_EQ(services::count_failed_try(dir.path(), program, release), 1);
  EXPECT_FALSE(fs::exists(next));
  const TrialRecord read = services::read_trial_record(dir.path());
  EXPECT_FALSE(read.trial);
  EXPECT_EQ(read.tries, (services::FailedTries{release, 1}));
  EXPECT_EQ(fs::status(dir.path() / services::kTrialFile).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
}

TEST_F(UpdateTrial, ATrialEndedByHandIsNotCounted) {
  write(next, "release");
  record_trial(trial_of("1.78.9", "1.78.8"));
  services::drop_trial(dir.path(), program, "1.78.8");  // not the version on trial
  EXPECT_TRUE(services::read_trial_record(dir.path()).trial);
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
  shell::SleepFn sleep = [waited, mode_then](std::chrono::steady_clock::duration d) -> shell::Task<void> {
    *waited = d;
    *mode_then = shell::restart_mode();
    co_return;
  };
  testing_support::run_task(*rt, services::trial_watch(app, dir.path(), program, trial, std::chrono::seconds(300), sleep));
  rt->stop();
  EXPECT_EQ(*waited, std::chrono::seconds(300));
  EXPECT_EQ(*mode_then, shell::RestartMode::Trial);
  EXPECT_EQ(shell::restart_mode(), shell::RestartMode::Normal);
  EXPECT_FALSE(fs::exists(next));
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

}  // namespace
