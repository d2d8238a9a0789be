// The watchdog of the window thread on the running player (a copy whose window thread SIGUSR2
// stops for good): a stopped thread brings a successor that shows its screen again; a process
// that was stopped as a whole is left alone; a stop asked for while the thread is stopped ends
// the player, and nothing starts after it.

#include <chrono>
#include <filesystem>
#include <set>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.h"
#include "support/player_home.h"
#include "support/process.h"
#include "support/text_file.h"

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::lines_with;
using testing_support::read_file;
using testing_support::running;

namespace {

constexpr std::string_view kSilent = "the window thread has not answered for 30 s";

// Samples the states of pid's threads for the time given, from a second on; the threads seen
// in a state other than stopped, with when.
std::string threads_running_during(pid_t pid, std::chrono::seconds span) {
  const auto start = std::chrono::steady_clock::now();
  std::string seen;
  std::set<std::string> named;
  std::this_thread::sleep_for(1s);
  while (std::chrono::steady_clock::now() - start < span) {
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      const std::string stat = read_file(task.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;
      const char state = stat[close + 2];
      if (state == 'T' || state == 't') continue;
      const std::string name = stat.substr(0, close + 1);
      if (!named.insert(name + state).second) continue;
      seen += "thread " + name + " in state " + state + " at " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()) +
              " ms of the stop\n";
    }
    std::this_thread::sleep_for(100ms);
  }
  return seen.empty() ? "every thread stayed stopped\n" : seen;
}

class WindowWatchdogRun : public testing::Test {
 protected:
  void SetUp() override {
    // A restarted player is an orphan: it comes back to this process, which reaps it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    for (pid_t pid : started_) ::waitpid(pid, nullptr, 0);
  }

  pid_t start() {
    pid_t pid = 0;
    EXPECT_EQ(home_.start({}, pid), 0);
    started_.push_back(pid);
    return pid;
  }
  std::string log() const { return home_.log(); }
  pid_t lock_holder() const {
    const std::string text = read_file(home_ / "run" / "io.orvanteel.player" / "instance.lock");
    return text.empty() ? 0 : std::stoi(text);
  }
  // The page of that process has shown its first screen.
  bool screen_shown(pid_t pid) const {
    const std::string text = log();
    const auto banner = text.find("starting (pid=" + std::to_string(pid) + ",");
    return banner != std::string::npos && text.find("renderer ready", banner) != std::string::npos;
  }

  testing_support::PlayerHome home_;
  std::vector<pid_t> started_;
};

TEST_F(WindowWatchdogRun, AStoppedWindowThreadBringsASuccessorThatShowsTheScreen) {
  const pid_t first = start();
  ASSERT_TRUE(eventually([&] { return screen_shown(first); }, 60s)) << log();
  ASSERT_EQ(::kill(first, SIGUSR2), 0);

  // The limit, then the restart that follows a panic: exit code 1 and a successor with the lock.
  int status = -1;
  ASSERT_TRUE(eventually([&] { return !running(first, &status); }, 45s)) << log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  ASSERT_TRUE(eventually([&] { return lock_holder() != first && lock_holder() != 0; }, 15s)) << log();
  const pid_t successor = lock_holder();
  started_.push_back(successor);
  EXPECT_TRUE(eventually([&] { return screen_shown(successor); }, 30s)) << log();

  const std::string text = log();
  const auto errors = lines_with(text, std::string(kSilent));
  ASSERT_EQ(errors.size(), 1u) << text;
  EXPECT_NE(errors[0].find("[ERROR][vorlinax_app_lib] "), std::string::npos) << errors[0];
  EXPECT_EQ(lines_with(text, "respawning self (pid=" + std::to_string(first) + ")").size(), 1u) << text;
  EXPECT_TRUE(running(successor));
}

// SIGSTOP holds every thread, the watchdog's too: the time it was held is no silence.
TEST_F(WindowWatchdogRun, AProcessStoppedAsAWholeIsNotRestarted) {
  const pid_t player = start();
  ASSERT_TRUE(eventually([&] { return screen_shown(player); }, 60s)) << log();
  ASSERT_EQ(::kill(player, SIGSTOP), 0);
  // Which of its threads ran while it should have been held, should the verdict come anyway.
  const std::string ran = threads_running_during(player, 40s);
  ASSERT_EQ(::kill(player, SIGCONT), 0);
  std::this_thread::sleep_for(8s);
  EXPECT_TRUE(running(player));
  EXPECT_EQ(lock_holder(), player);
  EXPECT_TRUE(lines_with(log(), std::string(kSilent)).empty()) << ran << log();
  EXPECT_TRUE(lines_with(log(), "respawning").empty()) << ran;
}

// SIGTERM (a logout, a shutdown) while the window thread is stopped: the player ends within a few
// seconds, not as a freeze 30 s later, and starts no successor.
TEST_F(WindowWatchdogRun, AStopWhileTheWindowThreadIsStoppedEndsThePlayerWithoutASuccessor) {
  const pid_t player = start();
  ASSERT_TRUE(eventually([&] { return screen_shown(player); }, 60s)) << log();
  ASSERT_EQ(::kill(player, SIGUSR2), 0);
  // The thread takes the call that never returns within a beat.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(player, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return !running(player, &status); }, 15s)) << log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Past the time a successor would have taken to start and take the lock.
  std::this_thread::sleep_for(5s);
  const std::string text = log();
  EXPECT_EQ(lines_with(text, "stopping on SIGTERM (pid=" + std::to_string(player) + ")").size(), 1u) << text;
  EXPECT_EQ(lines_with(text, "the window thread has not taken up the stop").size(), 1u) << text;
  EXPECT_EQ(lines_with(text, "starting (pid=").size(), 1u) << text;
  EXPECT_TRUE(lines_with(text, "respawning").empty()) << text;
  EXPECT_TRUE(lines_with(text, std::string(kSilent)).empty()) << text;
  const pid_t holder = lock_holder();
  EXPECT_TRUE(holder == 0 || holder == player) << holder;
}

}  // namespace
