// The real player binary in a private X server, answering the operator's keys sent with
// xdotool, and its opening-hours ticker.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "support/eventually.h"
#include "support/player_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;

namespace {

// Counts overlapping matches, because each search restarts one character past the last match: "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A non-zero shell status fails the test. ASSERT only leaves this helper, so the calling test
// keeps running.
void keys(const std::string& args) { ASSERT_EQ(std::system(("xdotool key " + args).c_str()), 0) << args; }

class PlayerKeys : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.data_dir());
    // Open on tomorrow's weekday only: closed all of today.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const char* days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    // tm_wday counts from Sunday, so (wday + 1) % 7 names tomorrow, and Saturday wraps to SUN. The
    // file sets hours only for that day, so the whole of today is closed.
    std::ofstream(home_.data_dir() / ".env") << "OFF_HOURS_MODE=black\nHOURS_" << days[(tm.tm_wday + 1) % 7]
                                             << "=09:00-17:00\n";
  }

  // waitpid with WNOHANG returns 0 only while the child still runs, so only a live player is
  // killed and reaped. exit_code() zeroes pid_ after reaping, so a finished player is skipped.
  void TearDown() override {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void start(std::vector<std::string> args) {
    ASSERT_EQ(home_.start(args, pid_), 0);
    // Waiting for the registration line keeps keys from being sent before the player has grabbed
    // them.
    ASSERT_TRUE(eventually([&] { return has("global shortcuts registered"); })) << log() << output();
  }

  // The exit code once the player has ended, or -1 while it runs.
  int exit_code() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    pid_ = 0;
    // A player ended by a signal reports 128 plus the signal number, so it can never read as 0 or
    // as the -1 that means running.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string log() const { return home_.log(); }
  std::string output() const { return home_.output(); }
  // Reads the whole log again on every call and needs at least n matches, which lets eventually()
  // poll it.
  bool has(const std::string& line, std::size_t n = 1) const { return count(log(), line) >= n; }

  testing_support::PlayerHome home_{"HOURS_", "OFF_HOURS_MODE="};
  pid_t pid_ = 0;
};

TEST_F(PlayerKeys, TheOperatorsKeysActAndCtrlQEndsTheRegularPlayer) {
  start({});
  // The ticker's first run: closed today, in mode black.
  EXPECT_TRUE(eventually([&] { return has("hours: closed (closed) — today: "); })) << log();

  keys("ctrl+s");
  EXPECT_TRUE(eventually([&] { return has("Ctrl+S ignored: only one monitor"); })) << log();

  keys("Escape");
  EXPECT_TRUE(eventually([&] { return has("Esc: shrunk to 960x540 on monitor at (0,0) (auto-restore in 30s)"); }))
      << log();
  keys("Escape");
  EXPECT_TRUE(eventually([&] { return has("Esc: restored fullscreen"); })) << log();

  keys("ctrl+i");
  EXPECT_TRUE(eventually([&] { return has("Ctrl+I: DevTools opened (auto-close in 60s)"); })) << log();
  keys("ctrl+i");
  EXPECT_TRUE(eventually([&] { return has("Ctrl+I: DevTools closed"); })) << log();

  keys("ctrl+shift+w");
  // The override makes the ticker report open, with reason override, using the same "today" prefix
  // as the closed line above.
  EXPECT_TRUE(eventually([&] { return has("hours: open (override) — today: "); })) << log();
  EXPECT_TRUE(has("Ctrl+Shift+W: engaging hours override"));
  EXPECT_TRUE(has("hours override engaged until "));

  // The player is confirmed running before Ctrl+Q, so the 0 below comes from Ctrl+Q and not from
  // an earlier exit.
  EXPECT_EQ(exit_code(), -1);
  keys("ctrl+q");
  EXPECT_TRUE(eventually([&] { return exit_code() == 0; })) << log() << output();
  EXPECT_TRUE(has("Ctrl+Q: exiting"));
}

TEST_F(PlayerKeys, InKioskModeCtrlQOnlyAsks) {
  start({"--kiosk"});
  keys("ctrl+q");
  EXPECT_TRUE(eventually([&] { return has("Ctrl+Q: kiosk mode → asking for confirmation"); })) << log();
  // The half-second pause gives an unwanted exit time to happen before the check that the player
  // is still running.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(exit_code(), -1);
}

}  // namespace
