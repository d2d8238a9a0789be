// The real player binary ending before it opens a window: a launch that the running copy
// refuses, and a start with no display named.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/runtime.h"
#include "shell/single_instance.h"
#include "support/player_home.h"
#include "support/process.h"
#include "support/text_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::lines_with;

namespace {

// A second launch by another user who shares the runtime folder is turned down: it must not
// report a hand-over that did not happen.
TEST(ProcessEnd, ALaunchTheRunningCopyRefusesEndsWithAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing_support::PlayerHome home;
  const fs::path run = home / "run" / "io.orvanteel.player";
  shell::Runtime rt(1, 1);
  auto primary = shell::SingleInstance::acquire({run, 100ms}, {{"primary"}, "/"});
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_EQ(primary->role(), shell::SingleInstance::Role::Primary);
  int launches = 0;
  primary->serve(rt, [&](shell::LaunchRequest) { ++launches; });
  for (const fs::path& p : {home.root(), home / "run", run}) ::chmod(p.c_str(), 0777);
  ::chmod((run / "instance.lock").c_str(), 0666);
  ::chmod((run / "instance.sock").c_str(), 0777);

  std::vector<std::string> env = testing_support::environment_without({"XDG_", "QV_", "DISPLAY", "WAYLAND_"});
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("DISPLAY=:99");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string binary = home.binary().string();
  const std::string out = (home / "second.out").string();

  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(91);
  }
  int status = 0;
  ASSERT_TRUE(testing_support::wait_exit(child, status, 30s));
  const std::string said = testing_support::read_file(out);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0) << said;
  EXPECT_LT(WEXITSTATUS(status), 90) << said;
  EXPECT_NE(said.find("refused this launch"), std::string::npos) << said;
  EXPECT_EQ(said.find("handed over"), std::string::npos) << said;
  EXPECT_EQ(launches, 0);
}

// Nothing to wait for: one line, exit code 1, and no successor. The player runs on X11 only, so
// a Wayland display without DISPLAY (no Xwayland) is no display for it.
TEST(ProcessEnd, NoXDisplayNamedEndsAtOnceWithoutARestart) {
  for (const char* wayland : {"", "wayland-0"}) {
    SCOPED_TRACE(wayland);
    testing_support::PlayerHome home({"DISPLAY", "WAYLAND_DISPLAY"});
    if (*wayland) home.add_env(std::string("WAYLAND_DISPLAY=") + wayland);
    pid_t pid = 0;
    ASSERT_EQ(home.start({}, pid), 0);
    int status = 0;
    ASSERT_TRUE(testing_support::wait_exit(pid, status, 30s)) << home.output();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string line = "no display: DISPLAY is not set (the player needs X11; under Wayland, Xwayland)";
    const std::string said = home.output();
    EXPECT_EQ(lines_with(said, line).size(), 2u) << "the log record and the line on standard error: " << said;
    const std::string log = home.log();
    EXPECT_EQ(lines_with(log, line).size(), 1u) << log;
    EXPECT_TRUE(lines_with(log, "PANIC").empty()) << log;
    EXPECT_TRUE(lines_with(log, "respawning").empty()) << log;
    EXPECT_TRUE(lines_with(log, "cannot open the display").empty()) << log;
    EXPECT_FALSE(fs::exists(home / "run" / "io.orvanteel.player" / "instance.sock"));
  }
}

}  // namespace
