// A successor after an update: the release waiting as "<program>.next". This test binary doubles
// as the whole cast: the test copies itself to "<dir>/prog" and "<dir>/prog.next" and runs the
// cases in "prog" (ORV_HANDOVER_TEST_ROLE=driver), whose successors are "prog.next" started with
// the role of the case.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRoleVar = "ORV_HANDOVER_TEST_ROLE";

std::string first_arg() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  std::getline(in, arg, '\0');
  return arg;
}

// Runs before the test framework starts, so a successor's role never reaches it.
const bool g_successor_role = [] {
  const char* role = std::getenv(kRoleVar);
  if (!role || std::string_view(role) == "driver") return false;
  const std::optional<int> fd = os::take_handover_fd();
  os::capture_self_exe();
  // It runs the release's file under the program path's name, so a later launch it hands over
  // names the program path.
  const bool named_right = first_arg() == os::self_exe()->string() && os::runs_from_next() &&
                           fs::read_symlink("/proc/self/exe").string() == os::self_exe()->string() + ".next";
  if (std::string_view(role) == "garbled" && fd) (void)!::write(*fd, "ready\n", 6);
  if (std::string_view(role) == "running" && fd) {
    if (named_right) os::say_running(*fd);
    else (void)!::write(*fd, "misnamed\n", 9);
  }
  std::this_thread::sleep_for(60s);
  ::_exit(3);
}();

TEST(HandOver, ASuccessorIsHeardOrStopped) {
  const char* role = std::getenv(kRoleVar);
  if (!role) {
    testing_support::TempDir dir;
    fs::copy_file("/proc/self/exe", dir / "prog");
    fs::copy_file("/proc/self/exe", dir / "prog.next");
    std::vector<std::string> env = testing_support::environment_without({kRoleVar});
    env.push_back(std::string(kRoleVar) + "=driver");
    pid_t driver = 0;
    ASSERT_EQ(testing_support::spawn({dir / "prog", {(dir / "prog").string(), "--gtest_filter=HandOver.*"}, env,
                                      dir / "driver.out"},
                                     driver),
              0);
    int status = 0;
    ASSERT_TRUE(testing_support::wait_exit(driver, status, 60s));
    EXPECT_EQ(status, 0) << testing_support::read_file(dir / "driver.out");
    return;
  }

  os::capture_self_exe();
  EXPECT_FALSE(os::runs_from_next()) << "the program path itself";
  const struct {
    const char* role;
    os::SuccessorFate::Kind kind;
    std::string described;
  } cases[] = {
      {"running", os::SuccessorFate::Kind::Running, "it runs"},
      {"silent", os::SuccessorFate::Kind::Silent, "it did not say it runs within 1 s"},
      {"garbled", os::SuccessorFate::Kind::Ended, "it ended by signal SIGKILL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    ::setenv(kRoleVar, c.role, 1);
    os::Successor successor;
    ASSERT_EQ(os::spawn_successor({}, successor), 0);
    ::setenv(kRoleVar, "driver", 1);
    const os::SuccessorFate fate = os::await_successor(successor, 1s);
    EXPECT_EQ(fate.kind, c.kind);
    EXPECT_EQ(os::describe(fate, 1s), c.described);
    EXPECT_EQ(successor.word_fd, -1);
    if (fate.kind == os::SuccessorFate::Kind::Running) {
      ::kill(successor.pid, SIGKILL);
      int status = 0;
      ::waitpid(successor.pid, &status, 0);
    } else {
      // Stopped and reaped: nothing of it is left.
      EXPECT_EQ(::kill(successor.pid, 0), -1);
    }
  }

  // A process that ends while it waits (SIGTERM at a shutdown) stops the successor first, so a
  // release that hangs cannot take over from nobody later.
  ::setenv(kRoleVar, "silent", 1);
  os::Successor successor;
  ASSERT_EQ(os::spawn_successor({}, successor), 0);
  ::setenv(kRoleVar, "driver", 1);
  std::thread ender([] {
    std::this_thread::sleep_for(200ms);
    os::end_waiting_successor();
  });
  const os::SuccessorFate fate = os::await_successor(successor, 30s);
  ender.join();
  EXPECT_EQ(os::describe(fate, 30s), "it ended by signal SIGKILL");
  // Nothing is waited for any more: a second call kills nothing.
  os::end_waiting_successor();
}

}  // namespace
