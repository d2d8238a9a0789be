// A successor that does not say it runs: this test binary doubles as the successor, started with
// ORV_HANDOVER_TEST_ROLE in its environment.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/process.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kRoleVar = "ORV_HANDOVER_TEST_ROLE";

// Runs before the test framework starts, so the successor's role never reaches it.
const bool g_successor_role = [] {
  const char* role = std::getenv(kRoleVar);
  if (!role) return false;
  const std::optional<int> fd = os::take_handover_fd();
  if (std::string_view(role) == "garbled" && fd) (void)!::write(*fd, "ready\n", 6);
  if (std::string_view(role) == "running" && fd) os::say_running(*fd);
  std::this_thread::sleep_for(60s);
  ::_exit(3);
}();

TEST(HandOver, ASuccessorIsHeardOrStopped) {
  os::capture_self_exe();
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
    ::unsetenv(kRoleVar);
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
}

}  // namespace
