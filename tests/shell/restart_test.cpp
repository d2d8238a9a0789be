// Panics and fatal signals in a real process: this test binary doubles as the process under
// test. Started with "--restart-helper <trigger>" it sets up like the player (panic hook,
// single-instance lock, log file) and then fails as told; the successor it restarts (this
// binary again, with no arguments) reports what it inherited and ends.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging/log.h"
#include "os/process.h"
#include "shell/panic.h"
#include "shell/restart.h"
#include "shell/runtime.h"
#include "shell/single_instance.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::lines_with;
using testing_support::read_file;
using testing_support::wait_exit;

namespace {

constexpr const char* kDirVar = "ORV_RESTART_TEST_DIR";
constexpr int kStrayFd = 77;

std::vector<std::string> own_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

void (*volatile g_thrower)() = [] { throw std::runtime_error("thrown through noexcept"); };
void noexcept_violation() noexcept { g_thrower(); }

// A real invalid write: under UBSan its null check would otherwise end the process first, and
// the fatal-signal path would go untested.
__attribute__((no_sanitize_undefined)) void write_through_null() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

// Deep enough to overflow any thread stack; the volatile frame keeps it a real recursion.
int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return depth > (1 << 30) ? frame[0] : recurse(depth + 1) + frame[0];
}

fs::path self_next() { return os::self_exe()->string() + std::string(os::kNextSuffix); }

[[noreturn]] void helper_fail(const fs::path& dir, const std::string& trigger) {
  shell::install_panic_hook();
  static auto instance = shell::SingleInstance::acquire({dir / "run", 0ms}, {{"helper"}, "/"});
  logging::Options options;
  options.dir = dir / "logs";
  options.file_name = "Orvanteel.log";
  options.to_stdout = false;
  (void)logging::init(options);
  logging::get("vorlinax_app_lib")->info("helper up");

  if (trigger == "task") {
    auto* rt = new shell::Runtime(1, 1);
    rt->spawn("boom", []() -> shell::Task<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
  } else if (trigger == "worker-overflow") {
    auto* rt = new shell::Runtime(1, 1);
    rt->spawn("deep", []() -> shell::Task<void> {
      recurse(0);
      co_return;
    }());
  } else if (trigger == "segv") {
    write_through_null();
  } else if (trigger == "thread") {
    std::thread([] { throw std::runtime_error("escaped a thread"); }).join();
  } else if (trigger == "noexcept") {
    noexcept_violation();
  } else if (trigger == "abort") {
    std::abort();
  } else if (trigger == "glib-error") {
    // As the web engine does when it cannot start its web process.
    g_error("readPIDFromPeer: Unexpected short read from PID socket");
  } else if (trigger == "replaced") {
    // An update put a new program file in place (a copy renamed over it), then the restart.
    const fs::path self = *os::self_exe();
    fs::copy_file("/proc/self/exe", self.string() + ".new");
    fs::permissions(self.string() + ".new", fs::perms::owner_all);
    fs::rename(self.string() + ".new", self);
    std::abort();
  } else if (trigger.starts_with("handover-")) {
    // An update whose release (a script here, waiting as ".next") ends before it says it runs,
    // or says so.
    const fs::path next = self_next();
    const std::string kind = trigger.substr(9);
    std::string script = "#!/bin/sh\nexit 1\n";
    if (kind == "signal") script = "#!/bin/sh\nkill -SEGV $$\n";
    if (kind == "running") script = "#!/bin/sh\necho running >&3\n";
    std::ofstream(next.string() + ".tmp") << script;
    fs::permissions(next.string() + ".tmp", fs::perms::owner_all);
    fs::rename(next.string() + ".tmp", next);
    const std::string why = shell::shell_restart();
    const int other = ::open((dir / "run" / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool held = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0;
    std::ofstream(dir / "handover.report") << why << "\n" << (held ? "held" : "free") << "\n";
    ::_exit(0);
  } else if (trigger == "crash-before-word") {
    if (os::take_handover_fd()) shell::set_restart_mode(shell::RestartMode::HandOver);
    write_through_null();
  } else if (trigger.starts_with("trial-")) {
    // A release on trial, running from ".next" beside the program path.
    const std::optional<int> word = os::take_handover_fd();
    shell::set_restart_mode(shell::RestartMode::Trial);
    if (trigger == "trial-crash-after-word" && word) os::say_running(*word);
    if (trigger == "trial-respawn") shell::respawn();
    if (trigger == "trial-no-display") shell::respawn_after_failure(shell::Failure::Outside);
    write_through_null();
  } else if (trigger == "unstartable") {
    // An update whose release is not there to start: this process must run on, lock and all.
    const std::string why = shell::shell_restart();
    const int other = ::open((dir / "run" / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool held = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0;
    std::ofstream(dir / "unstartable.report") << why << "\n" << (held ? "held" : "free") << "\n";
    ::_exit(0);
  }
  std::this_thread::sleep_for(10s);
  ::_exit(3);
}

// The successor: what it holds before it opens anything, and whether the lock was free.
[[noreturn]] void helper_report(const fs::path& dir) {
  std::vector<std::string> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == std::to_string(::dirfd(d))) continue;
      fds.push_back(name);
    }
    ::closedir(d);
  }
  // The predecessor lets go once this process has started.
  int lock = ::open((dir / "run" / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  const bool lock_free = lock >= 0 && eventually([&] { return ::flock(lock, LOCK_EX | LOCK_NB) == 0; }, 10s, 10ms);
  struct stat exe {};
  ::stat("/proc/self/exe", &exe);
  std::ofstream out(dir / "child.tmp");
  out << "pid " << ::getpid() << "\n";
  out << "exe " << fs::read_symlink("/proc/self/exe").string() << "\n";
  out << "ino " << exe.st_ino << "\n";
  for (const auto& a : own_args()) out << "arg " << a << "\n";
  for (const auto& f : fds) out << "fd " << f << "\n";
  out << "lock " << (lock_free ? "free" : "held") << "\n";
  out.close();
  fs::rename(dir / "child.tmp", dir / "child.report");
  ::_exit(0);
}

// Runs before the test framework starts, so the helper roles never reach it.
const bool g_helper_role = [] {
  const char* dir = std::getenv(kDirVar);
  if (!dir) return false;
  auto args = own_args();
  if (args.size() == 3 && args[1] == "--restart-helper") helper_fail(dir, args[2]);
  if (args.size() == 1) helper_report(dir);
  return false;
}();

struct Report {
  pid_t pid = 0;
  std::vector<std::string> args;
  std::set<std::string> fds;
  std::string lock;
  std::string exe;
  ino_t ino = 0;
};

Report read_report(const fs::path& file) {
  Report r;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto space = line.find(' ');
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "pid") r.pid = std::stoi(value);
    if (key == "arg") r.args.push_back(value);
    if (key == "fd") r.fds.insert(value);
    if (key == "lock") r.lock = value;
    if (key == "exe") r.exe = value;
    if (key == "ino") r.ino = std::stoull(value);
  }
  return r;
}

struct Trigger {
  const char* name;
  const char* cause;  // how the PANIC record names what happened
};

class Restart : public testing::TestWithParam<Trigger> {};

TEST_P(Restart, LeavesOnePanicRecordAndACleanSuccessor) {
  const Trigger& trigger = GetParam();
  testing_support::TempDir dir;
  // Orphans (the successor) come back to this process, so it can reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  // A descriptor the failing process inherited without close-on-exec, as from a careless parent.
  int stray = ::open((dir / "stray").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(stray, 0);
  const fs::path out = dir / "helper.out";
  std::vector<std::string> env = testing_support::environment_without({});
  env.push_back(std::string(kDirVar) + "=" + dir.path().string());
  pid_t helper = 0;
  const auto launched = std::chrono::steady_clock::now();
  ASSERT_EQ(testing_support::spawn({"/proc/self/exe", {own_args()[0], "--restart-helper", trigger.name}, env, out,
                                    std::pair(stray, kStrayFd)},
                                   helper),
            0);
  ::close(stray);

  int status = 0;
  ASSERT_TRUE(wait_exit(helper, status, 20s)) << read_file(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "\n" << read_file(out);

  // A crash right after start restarts only after a pause, so a lasting fault cannot spin.
  EXPECT_GE(std::chrono::steady_clock::now() - launched, 4s);

  const fs::path report_file = dir / "child.report";
  ASSERT_TRUE(eventually([&] { return fs::exists(report_file); }, 10s, 20ms)) << read_file(out);
  const Report child = read_report(report_file);
  int child_status = 0;
  EXPECT_TRUE(wait_exit(child.pid, child_status, 10s));

  const std::string log = read_file(dir / "logs" / "Orvanteel.log");
  const std::string pid_tag = "(pid=" + std::to_string(helper) + ")";
  auto panics = lines_with(log, "PANIC");
  ASSERT_EQ(panics.size(), 1u) << log;
  EXPECT_NE(panics[0].find("[ERROR][vorlinax_app_lib] === Orvanteel 1.78.8 PANIC " + pid_tag + ": "),
            std::string::npos)
      << panics[0];
  EXPECT_NE(panics[0].find(trigger.cause), std::string::npos) << panics[0];
  EXPECT_EQ(lines_with(log, "[WARN][vorlinax_app_lib] === Orvanteel 1.78.8 respawning self " + pid_tag + " ===").size(),
            1u)
      << log;
  EXPECT_EQ(lines_with(read_file(out), trigger.cause).size() >= 1, true) << "standard error names the cause";

  EXPECT_EQ(child.args, std::vector<std::string>{fs::read_symlink("/proc/self/exe").string()});
  EXPECT_EQ(child.fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(child.lock, "free") << "the lock is let go once the successor has started";
}

INSTANTIATE_TEST_SUITE_P(Failures, Restart,
                         testing::Values(Trigger{"task", "task boom: boom"},
                                         Trigger{"segv", "fatal signal SIGSEGV at address 0x0"},
                                         Trigger{"worker-overflow", "fatal signal SIGSEGV at address"},
                                         Trigger{"thread", "uncaught exception: escaped a thread"},
                                         Trigger{"noexcept", "uncaught exception: thrown through noexcept"},
                                         Trigger{"abort", "fatal signal SIGABRT ==="},
                                         Trigger{"glib-error", "fatal signal SIGTRAP"}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

// Runs a scenario in a copy of this program inside dir ("player-bin"), so the scenario may
// replace or remove its own file; the copy's output goes to dir/helper.out. from_next: the copy
// runs as a release on trial, from "player-bin.next" under the program path's name.
pid_t spawn_copy(const testing_support::TempDir& dir, const std::string& scenario,
                 std::optional<std::pair<int, int>> inherit = std::nullopt, std::vector<std::string> more_env = {},
                 bool from_next = false) {
  const fs::path program = dir / "player-bin";
  fs::copy_file("/proc/self/exe", program);
  fs::permissions(program, fs::perms::owner_all);
  fs::path file = program;
  if (from_next) {
    file += os::kNextSuffix;
    fs::copy_file(program, file);
  }
  std::vector<std::string> env = testing_support::environment_without({os::kHandOverVar});
  env.push_back(std::string(kDirVar) + "=" + dir.path().string());
  env.insert(env.end(), more_env.begin(), more_env.end());
  pid_t helper = 0;
  if (testing_support::spawn({file, {program.string(), "--restart-helper", scenario}, env, dir / "helper.out", inherit},
                             helper) != 0)
    return 0;
  return helper;
}

TEST(Restart, AnUpdateWhoseProgramCannotStartRunsOnHoldingTheLock) {
  testing_support::TempDir dir;
  const fs::path out = dir / "helper.out";
  const pid_t helper = spawn_copy(dir, "unstartable");
  ASSERT_GT(helper, 0);
  int status = 0;
  ASSERT_TRUE(wait_exit(helper, status, 20s)) << read_file(out);
  EXPECT_EQ(status, 0) << read_file(out);
  EXPECT_EQ(read_file(dir / "unstartable.report"), "restart spawn failed: No such file or directory\nheld\n");
  EXPECT_EQ(lines_with(read_file(dir / "logs" / "Orvanteel.log"), "restarting after update").size(), 1u);
}

TEST(Restart, AfterTheProgramFileWasReplacedTheNewFileStarts) {
  testing_support::TempDir dir;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path program = dir / "player-bin";
  const fs::path out = dir / "helper.out";
  const pid_t helper = spawn_copy(dir, "replaced");
  ASSERT_GT(helper, 0);
  int status = 0;
  ASSERT_TRUE(wait_exit(helper, status, 20s)) << read_file(out);

  const fs::path report_file = dir / "child.report";
  ASSERT_TRUE(eventually([&] { return fs::exists(report_file); }, 10s, 20ms)) << read_file(out);
  const Report child = read_report(report_file);
  int child_status = 0;
  EXPECT_TRUE(wait_exit(child.pid, child_status, 10s));
  struct stat now {};
  ASSERT_EQ(::stat(program.c_str(), &now), 0);
  EXPECT_EQ(child.exe, program.string()) << "not the deleted old file";
  EXPECT_EQ(child.ino, now.st_ino) << "the file now at the path";
  EXPECT_EQ(child.args, std::vector<std::string>{program.string()});
}

// After an update the old process keeps its lock until the new program says it runs; one that
// ends first is described and the old process runs on.
TEST(Restart, AnUpdateHandsOverOnlyToANewProgramThatSaysItRuns) {
  const struct {
    const char* kind;
    int exit_code;       // the old process's
    std::string report;  // what shell_restart returned, and the lock; empty: it did not return
  } cases[] = {
      {"exits", 0, "the new program did not take over: it ended with exit code 1\nheld\n"},
      {"signal", 0, "the new program did not take over: it ended by signal SIGSEGV\nheld\n"},
      {"running", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    testing_support::TempDir dir;
    const fs::path out = dir / "helper.out";
    const pid_t helper = spawn_copy(dir, std::string("handover-") + c.kind);
    ASSERT_GT(helper, 0);
    int status = 0;
    ASSERT_TRUE(wait_exit(helper, status, 30s)) << read_file(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << status << "\n" << read_file(out);
    if (c.report.empty())
      EXPECT_FALSE(fs::exists(dir / "handover.report")) << read_file(dir / "handover.report");
    else
      EXPECT_EQ(read_file(dir / "handover.report"), c.report);
  }
}

// A release on trial answers for a player once it has said it runs: a failure starts the program
// path (which holds the program that ran before), even while its predecessor is still ending;
// a deliberate restart, or one for a display that is not up yet, starts the release again and
// its trial goes on. Every start names the program path as argv[0].
TEST(Restart, WhatARestartOnTrialStarts) {
  const struct {
    const char* scenario;
    bool word;             // started as a successor, with a pipe for its word
    const char* started;   // the file the restart started
    const char* log_line;  // one line of the log, if any
  } cases[] = {
      {"trial-crash", false, "player-bin",
       "respawn: this program failed in its trial; the program path starts the program that ran before"},
      {"trial-crash-after-word", true, "player-bin",
       "respawn: this program failed in its trial; the program path starts the program that ran before"},
      {"trial-respawn", false, "player-bin.next", nullptr},
      {"trial-no-display", false, "player-bin.next", nullptr},
  };
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    testing_support::TempDir dir;
    int word[2] = {-1, -1};
    std::optional<std::pair<int, int>> inherit;
    std::vector<std::string> env;
    if (c.word) {
      ASSERT_EQ(::pipe2(word, O_CLOEXEC), 0);
      inherit = std::pair(word[1], 3);
      env.push_back(std::string(os::kHandOverVar) + "=3");
    }
    const fs::path out = dir / "helper.out";
    const pid_t helper = spawn_copy(dir, c.scenario, inherit, env, true);
    ASSERT_GT(helper, 0);
    if (c.word) ::close(word[1]);
    int status = 0;
    ASSERT_TRUE(wait_exit(helper, status, 30s)) << read_file(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    if (c.word) {
      char said[16] = {};
      EXPECT_EQ(::read(word[0], said, sizeof said - 1), 8);
      EXPECT_STREQ(said, "running\n");
      ::close(word[0]);
    }
    const fs::path report_file = dir / "child.report";
    ASSERT_TRUE(eventually([&] { return fs::exists(report_file); }, 10s, 20ms)) << read_file(out);
    const Report child = read_report(report_file);
    int child_status = 0;
    EXPECT_TRUE(wait_exit(child.pid, child_status, 10s));
    EXPECT_EQ(child.exe, (dir / c.started).string());
    EXPECT_EQ(child.args, std::vector<std::string>{(dir / "player-bin").string()});
    EXPECT_TRUE(fs::exists(dir / "player-bin.next")) << "the release's file is the next start's to settle";
    if (c.log_line) EXPECT_EQ(lines_with(read_file(dir / "logs" / "Orvanteel.log"), c.log_line).size(), 1u);
  }
}

TEST(Restart, ACrashBeforeTheWordStartsNothing) {
  testing_support::TempDir dir;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int word[2];
  ASSERT_EQ(::pipe2(word, O_CLOEXEC), 0);
  const fs::path out = dir / "helper.out";
  const pid_t helper =
      spawn_copy(dir, "crash-before-word", std::pair(word[1], 3), {std::string(os::kHandOverVar) + "=3"}, true);
  ASSERT_GT(helper, 0);
  ::close(word[1]);
  int status = 0;
  ASSERT_TRUE(wait_exit(helper, status, 30s)) << read_file(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  char byte;
  EXPECT_EQ(::read(word[0], &byte, 1), 0) << "no word, and the pipe is closed";
  ::close(word[0]);
  // Anything it had started would be our child now.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(lines_with(read_file(dir / "logs" / "Orvanteel.log"), "respawn: the program that started this one runs on")
                .size(),
            1u);
}

}  // namespace
