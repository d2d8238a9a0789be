// The real player binary in a private X server: start-up records, the single-instance
// hand-over and the restart after a fatal signal.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "support/eventually.h"
#include "support/player_home.h"
#include "support/process.h"
#include "support/text_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::lines_with;
using testing_support::read_file;
using testing_support::running;

namespace {

constexpr int kStrayFd = 77;

class Startup : public testing::Test {
 protected:
  void SetUp() override {
    // The restarted player is an orphan: it comes back to this process, which reaps it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    for (pid_t pid : started_) ::waitpid(pid, nullptr, 0);
  }

  // Starts the player with args; with_stray, it inherits an open descriptor kStrayFd.
  pid_t start(std::vector<std::string> args, bool with_stray = false) {
    int stray = -1;
    if (with_stray) stray = ::open(stray_file().c_str(), O_CREAT | O_RDWR, 0600);
    pid_t pid = 0;
    EXPECT_EQ(home_.start(args, pid, with_stray ? std::optional(std::pair(stray, kStrayFd)) : std::nullopt), 0);
    if (stray >= 0) ::close(stray);
    started_.push_back(pid);
    return pid;
  }

  std::string log() const { return home_.log(); }
  std::string output() const { return home_.output(); }
  fs::path stray_file() const { return home_ / "stray"; }
  fs::path lock_file() const { return home_ / "run" / "io.orvanteel.player" / "instance.lock"; }
  fs::path env_file() const { return home_.data_dir() / ".env"; }

  // The pid of the process that holds the lock, from the lock file.
  pid_t lock_holder() const {
    std::string text = read_file(lock_file());
    return text.empty() ? 0 : std::stoi(text);
  }

  bool set_up_done(pid_t pid) const {
    // "operating mode" is logged by the set-up hook, after the banner of that process.
    const std::string text = log();
    auto banner = text.find("starting (pid=" + std::to_string(pid) + ",");
    return banner != std::string::npos && text.find("operating mode: ", banner) != std::string::npos;
  }

  testing_support::PlayerHome home_;
  std::vector<pid_t> started_;
};

TEST_F(Startup, FirstStartHandsOverAndRestartsCleanAfterACrash) {
  const pid_t first = start({"--kiosk"}, /*with_stray=*/true);
  ASSERT_TRUE(eventually([&] { return set_up_done(first); })) << log() << output();
  EXPECT_TRUE(fs::exists(env_file())) << "the template is written on a first start";

  std::string text = log();
  const std::string banner = "[INFO][vorlinax_app_lib] === Orvanteel 1.78.8 starting (pid=" +
                             std::to_string(first) + ", mode=kiosk) ===";
  ASSERT_EQ(text.substr(0, text.find('\n')).find(banner), std::size_t{22}) << text;
  EXPECT_TRUE(std::regex_search(text.substr(0, 22), std::regex(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]$)")));
  EXPECT_EQ(lines_with(text, "operating mode: Kiosk").size(), 1u) << text;

  // A second launch hands over and ends with 0; the first goes on.
  const pid_t second = start({});
  int status = -1;
  ASSERT_TRUE(eventually([&] { return !running(second, &status); }, 15s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << output();
  EXPECT_TRUE(eventually([&] { return !lines_with(log(), "second launch handed over").empty(); }, 5s)) << log();
  EXPECT_TRUE(running(first));
  EXPECT_EQ(lock_holder(), first);

  // A crash: one PANIC record, exit code 1, and a successor without arguments or our descriptors.
  ASSERT_EQ(::kill(first, SIGSEGV), 0);
  ASSERT_TRUE(eventually([&] { return !running(first, &status); }, 10s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  ASSERT_TRUE(eventually([&] { return lock_holder() != first && lock_holder() != 0; }, 15s)) << log();
  const pid_t successor = lock_holder();
  started_.push_back(successor);
  ASSERT_TRUE(eventually([&] { return set_up_done(successor); })) << log() << output();

  text = log();
  auto panics = lines_with(text, "PANIC");
  ASSERT_EQ(panics.size(), 1u) << text;
  EXPECT_NE(panics[0].find("[ERROR][vorlinax_app_lib] === Orvanteel 1.78.8 PANIC (pid=" + std::to_string(first) +
                           "): fatal signal SIGSEGV"),
            std::string::npos)
      << panics[0];
  EXPECT_EQ(lines_with(text, "starting (pid=" + std::to_string(successor) + ", mode=regular)").size(), 1u)
      << "the restarted player has no --kiosk: " << text;
  EXPECT_EQ(lines_with(text, "operating mode: Regular").size(), 1u) << text;

  EXPECT_EQ(read_file("/proc/" + std::to_string(successor) + "/cmdline"), home_.binary().string() + '\0');
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(successor) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec), stray_file()) << "inherited " << fd.path();
  }
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(running(successor)) << output();
}

TEST_F(Startup, AStartWaitsForAPredecessorStillHoldingTheLock) {
  fs::create_directories(lock_file().parent_path());
  int old = ::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(old, LOCK_EX | LOCK_NB), 0);
  const pid_t player = start({});
  std::this_thread::sleep_for(800ms);  // the predecessor is still on its way out
  ::close(old);
  ASSERT_TRUE(eventually([&] { return set_up_done(player); })) << log() << output();
  EXPECT_EQ(lock_holder(), player);
  EXPECT_TRUE(running(player));
}

// A logout or a service manager: one line, an orderly end with 0, no successor and no socket
// file left for the next start to trip over.
TEST_F(Startup, SigtermStopsWithOneLineAndRemovesTheSocket) {
  const pid_t player = start({});
  ASSERT_TRUE(eventually([&] { return set_up_done(player); })) << log() << output();
  const fs::path socket = lock_file().parent_path() / "instance.sock";
  ASSERT_TRUE(fs::exists(socket));
  ASSERT_EQ(::kill(player, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return !running(player, &status); }, 15s)) << log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = log();
  auto stops = lines_with(text, "stopping on SIGTERM");
  ASSERT_EQ(stops.size(), 1u) << text;
  EXPECT_NE(stops[0].find("[INFO][vorlinax_app_lib] === Orvanteel 1.78.8 stopping on SIGTERM (pid=" +
                          std::to_string(player) + ") ==="),
            std::string::npos)
      << stops[0];
  EXPECT_TRUE(lines_with(text, "respawning").empty()) << text;
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
