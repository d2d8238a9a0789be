// The real player binary in a private X server, answering the operator's keys sent with
// xdotool, and its opening-hours ticker.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

template <class F>
bool eventually(F done, std::chrono::seconds bound = 20s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

void keys(const std::string& args) { ASSERT_EQ(std::system(("xdotool key " + args).c_str()), 0) << args; }

class PlayerKeys : public testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      if (var.starts_with("XDG_") || var.starts_with("QV_") || var.starts_with("HOURS_") ||
          var.starts_with("OFF_HOURS_MODE="))
        continue;
      env_.push_back(var);
    }
    env_.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env_.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env_.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    fs::create_directories(dir_ / "run");
    fs::create_directories(data_dir());
    // Open on tomorrow's weekday only: closed all of today.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const char* days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    std::ofstream(data_dir() / ".env") << "OFF_HOURS_MODE=black\nHOURS_" << days[(tm.tm_wday + 1) % 7]
                                       << "=09:00-17:00\n";
  }

  void TearDown() override {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void start(std::vector<std::string> args) {
    args.insert(args.begin(), binary_.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir_ / "player.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(::posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return has("global shortcuts registered"); })) << log() << output();
  }

  // The exit code once the player has ended, or -1 while it runs.
  int exit_code() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path data_dir() const { return dir_ / "data" / "io.orvanteel.player"; }
  std::string log() const { return read_file(data_dir() / "logs" / "Orvanteel.log"); }
  std::string output() const { return read_file(dir_ / "player.out"); }
  bool has(const std::string& line, std::size_t n = 1) const { return count(log(), line) >= n; }

  testing_support::TempDir dir_;
  fs::path binary_ = fs::canonical(ORV_BINARY);
  std::vector<std::string> env_;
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
  EXPECT_TRUE(eventually([&] { return has("hours: open (override) — today: "); })) << log();
  EXPECT_TRUE(has("Ctrl+Shift+W: engaging hours override"));
  EXPECT_TRUE(has("hours override engaged until "));

  EXPECT_EQ(exit_code(), -1);
  keys("ctrl+q");
  EXPECT_TRUE(eventually([&] { return exit_code() == 0; })) << log() << output();
  EXPECT_TRUE(has("Ctrl+Q: exiting"));
}

TEST_F(PlayerKeys, InKioskModeCtrlQOnlyAsks) {
  start({"--kiosk"});
  keys("ctrl+q");
  EXPECT_TRUE(eventually([&] { return has("Ctrl+Q: kiosk mode → asking for confirmation"); })) << log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(exit_code(), -1);
}

}  // namespace
