#include "app/log_files.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// The log folder as the player has it at start: its own log file open inside it.
class PruneTest : public ::testing::Test {
 protected:
  PruneTest() {
    fs::create_directories(logs);
    (void)logging::init({.dir = logs, .file_name = "Orvanteel.log", .to_stdout = false});
  }
  ~PruneTest() override { (void)logging::init({}); }

  // A file modified the given number of days after 2001-01-01.
  void file(const std::string& name, int day) {
    std::ofstream(logs / name) << name;
    age(name, day);
  }
  void age(const std::string& name, int day) {
    std::chrono::sys_seconds when =
        std::chrono::sys_days(std::chrono::year(2001) / 1 / 1) + std::chrono::days(day);
    auto t = fs::file_time_type::clock::from_sys(when);
    fs::last_write_time(logs / name, t);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(logs)) out.insert(e.path().filename().string());
    return out;
  }
  std::string log() const {
    logging::flush();
    return read_file(logs / "Orvanteel.log");
  }

  TempDir dir;
  fs::path logs = dir / "logs";
};

}  // namespace

TEST_F(PruneTest, KeepsTheOpenFileAndTheNewestOtherLog) {
  for (int i = 1; i <= 5; ++i) file("Orvanteel_2024-01-0" + std::to_string(i) + "_10-00-00.log", 100 + i);
  file("x.logfile", 200);   // the newest: counts as a log
  file("notes.txt", 1);     // never a log
  file(".log", 50);
  fs::create_directory(logs / "old.log");  // cannot be deleted as a file
  age("old.log", 0);
  age("Orvanteel.log", 0);  // the open file is kept even when its time says it is the oldest

  app::prune_old_logs(logs, 2);

  EXPECT_EQ(names(), (std::set<std::string>{"Orvanteel.log", "x.logfile", "notes.txt", "old.log"}));
  std::string text = log();
  EXPECT_NE(text.find("[WARN][vorlinax_app_lib] prune_old_logs: remove " + (logs / "old.log").string() +
                      ": Is a directory\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[INFO][vorlinax_app_lib] prune_old_logs: deleted 6 old log file(s), keeping 2\n"),
            std::string::npos)
      << text;
}

TEST_F(PruneTest, KeepsTheNewestWhenTheOpenFileIsElsewhere) {
  (void)logging::init({.dir = dir / "elsewhere", .file_name = "Orvanteel.log", .to_stdout = false});
  fs::remove(logs / "Orvanteel.log");
  file("a.log", 3);
  file("b.log", 1);
  file("c.log", 5);
  file("d.log", 2);
  app::prune_old_logs(logs, 2);
  EXPECT_EQ(names(), (std::set<std::string>{"a.log", "c.log"}));
}

TEST_F(PruneTest, SmallFoldersAndMissingFoldersAreLeftAlone) {
  file("Orvanteel_2024-01-01_10-00-00.log", 5);
  app::prune_old_logs(logs, 2);
  app::prune_old_logs(dir / "missing", 2);
  EXPECT_EQ(names(), (std::set<std::string>{"Orvanteel.log", "Orvanteel_2024-01-01_10-00-00.log"}));
  EXPECT_EQ(log().find("prune_old_logs"), std::string::npos);
}

// A rotated file written after the clock went back is the newest, though its name and the
// clock say otherwise: the start's pruning keeps it.
TEST_F(PruneTest, KeepsTheLastWrittenAfterTheClockWentBack) {
  file("Orvanteel_2099-01-01_10-00-00.log", 36000);  // written while the clock was ahead
  // One rotation: the second record does not fit; the pruning's own line fits after it.
  (void)logging::init({.dir = logs, .file_name = "Orvanteel.log", .max_size = 250, .to_stdout = false});
  auto log = logging::get("x");
  log->info("written after the clock went back, moved aside {}", std::string(150, '.'));
  log->info("the open file");
  std::string moved;
  for (const auto& name : names())
    if (name != "Orvanteel.log" && name != "Orvanteel_2099-01-01_10-00-00.log") moved = name;
  ASSERT_FALSE(moved.empty());

  app::prune_old_logs(logs, 2);
  EXPECT_EQ(names(), (std::set<std::string>{"Orvanteel.log", moved}));
}
