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
  fs::path previous = services::previous_of(program);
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
    std::string running;  // this program's version
    bool previous_kept;
    bool on_trial;              // the start is the release on trial
    bool remembered;            // the release is remembered as failed
    bool previous_stays;        // ".previous" still there afterwards
    bool trial_stays;           // the record still holds the trial
  };
  const Case cases[] = {
      {"the release on trial starts", trial_of("1.78.9", "1.78.8"), "1.78.9", true, true, false, true, true},
      {"the previous program was put back", trial_of("1.78.9", "1.78.8"), "1.78.8", false, false, true, false, false},
      {"the install stopped before the swap", trial_of("1.78.9", "1.78.8"), "1.78.8", true, false, false, false, false},
      {"on trial with nothing to go back to", trial_of("1.78.9", "1.78.8"), "1.78.9", false, false, false, false, false},
      {"a third version (installed by hand)", trial_of("1.78.9", "1.78.8"), "1.80.0", true, false, false, false, false},
      {"no trial, a leftover .previous", std::nullopt, "1.78.9", true, false, false, false, false},
      {"another copy's trial", Trial{{"1.78.9", "x"}, "1.78.8", "/elsewhere/orvanteel"}, "1.78.8", true, false, false,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() / services::kTrialFile);
    fs::remove(previous);
    if (c.recorded) record_trial(*c.recorded);
    if (c.previous_kept) write(previous, "old program");
    const std::size_t before = log.lines().size();

    const std::optional<Trial> trial = services::settle_trial_at_start(dir.path(), program, c.running);
    EXPECT_EQ(trial.has_value(), c.on_trial);
    const TrialRecord after = services::read_trial_record(dir.path());
    EXPECT_EQ(after.trial.has_value(), c.trial_stays);
    EXPECT_EQ(after.failed_version("1.78.9") != nullptr, c.remembered);
    EXPECT_EQ(fs::exists(previous), c.previous_stays);
    std::size_t errors = 0;
    const auto lines = log.lines();
    for (std::size_t i = before; i < lines.size(); ++i) errors += lines[i].starts_with("error ");
    EXPECT_EQ(errors, c.remembered ? 1u : 0u);
    if (c.remembered) {
      EXPECT_EQ(lines.back(),
                "error updater: release 1.78.9 (sha256 aaaaaaaaaaaaaaaa) failed in its trial; the previous program "
                "(1.78.8) is back in place and runs, and this release will not be installed again");
    }
  }
}

TEST_F(UpdateTrial, TheRecordKeepsTheLastFailedReleasesOnceEach) {
  TrialRecord record;
  for (int i = 0; i < 12; ++i) record.fail({"1.0." + std::to_string(i), "d"});
  record.fail({"1.0.11", "d"});
  record.trial = trial_of("2.0.0", "1.0.0");
  ASSERT_TRUE(services::write_trial_record(dir.path(), record));
  const TrialRecord read = services::read_trial_record(dir.path());
  ASSERT_EQ(read.failed.size(), services::kFailedKept);
  EXPECT_EQ(read.failed.front().version, "1.0.4");
  EXPECT_EQ(read.failed.back().version, "1.0.11");
  EXPECT_EQ(read.trial, record.trial);

  for (const char* bad : {"", "not json", "[1,2]", R"({"trial":{"version":1},"failed":"x"})"}) {
    write(dir.path() / services::kTrialFile, bad);
    const TrialRecord empty = services::read_trial_record(dir.path());
    EXPECT_FALSE(empty.trial) << bad;
    EXPECT_TRUE(empty.failed.empty()) << bad;
  }
}

TEST_F(UpdateTrial, KeepAndUndoPutTheSameProgramBack) {
  write(program, "old program");
  fs::permissions(program, static_cast<fs::perms>(0751));
  ASSERT_TRUE(services::keep_previous(program));
  // The release takes the program's place.
  write(dir / "release", "new program");
  fs::rename(dir / "release", program);
  record_trial(trial_of("1.78.9", "1.78.8"));

  ASSERT_TRUE(services::undo_install(dir.path(), program, release));
  EXPECT_EQ(*util::read_file(program), "old program");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_FALSE(fs::exists(previous));
  const TrialRecord record = services::read_trial_record(dir.path());
  EXPECT_FALSE(record.trial);
  EXPECT_EQ(record.failed, std::vector<ReleaseId>{release});
  EXPECT_EQ(fs::status(dir.path() / services::kTrialFile).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
}

TEST_F(UpdateTrial, APassedTrialEndsTheRestoreAndRemovesThePrevious) {
  auto rt = std::make_shared<shell::Runtime>(1, 1);
  shell::App app{rt};
  write(program, "new program");
  write(previous, "old program");
  const Trial trial = trial_of("1.78.9", "1.78.8");
  TrialRecord record;
  record.trial = trial;
  record.fail({"1.78.7", "b"});
  ASSERT_TRUE(services::write_trial_record(dir.path(), record));
  shell::set_restart_mode(shell::RestartMode::Trial);
  auto waited = std::make_shared<std::chrono::steady_clock::duration>();
  shell::SleepFn sleep = [waited](std::chrono::steady_clock::duration d) -> shell::Task<void> {
    *waited = d;
    co_return;
  };
  testing_support::run_task(*rt, services::trial_watch(app, dir.path(), program, trial, std::chrono::seconds(300), sleep));
  rt->stop();
  EXPECT_EQ(*waited, std::chrono::seconds(300));
  EXPECT_EQ(shell::restart_mode(), shell::RestartMode::Normal);
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(*util::read_file(program), "new program");
  const TrialRecord after = services::read_trial_record(dir.path());
  EXPECT_FALSE(after.trial);
  EXPECT_EQ(after.failed, record.failed);
  EXPECT_EQ(log.lines().back(), "info updater: version 1.78.9 has run 300 s; the previous program is removed");
}

}  // namespace
