#include "os/process.h"

#include <fstream>
#include <iterator>

#include <cerrno>
#include <climits>
#include <csignal>
#include <system_error>

#include <thread>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace os {

namespace {

// Prepared once at start so that spawning needs no allocation (it may run in a signal handler).
// Constant-initialised: it must be usable before any dynamic initialiser has run.
struct SelfExe {
  char path[PATH_MAX];
  char* argv[2];
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool ready;
  int error;  // errno of the failed readlink; 0 before capture
};

// Process-wide by nature: the fatal-signal path reaches it without any handle.
constinit SelfExe g_self{};

SelfExe& self() { return g_self; }

}  // namespace

void capture_self_exe() {
  SelfExe& s = self();
  if (s.ready) return;
  ssize_t n = readlink("/proc/self/exe", s.path, sizeof(s.path) - 1);
  if (n <= 0) {
    s.error = errno;
    return;
  }
  s.path[n] = '\0';
  s.argv[0] = s.path;
  s.argv[1] = nullptr;
  posix_spawnattr_init(&s.attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The caller may be a fatal-signal handler with signals blocked or a process that ignores
  // SIGPIPE: the successor starts clean.
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_init(&s.actions);
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  s.ready = true;
}

std::expected<std::filesystem::path, std::string> self_exe() {
  const SelfExe& s = self();
  if (!s.ready) {
    if (s.error == 0) return std::unexpected(std::string("current_exe: not captured at start"));
    return std::unexpected(fmt::format("current_exe: readlink /proc/self/exe: {}",
                                       std::error_code(s.error, std::generic_category()).message()));
  }
  return std::filesystem::path(s.path);
}

bool self_exe_captured() noexcept { return self().ready; }

int spawn_self() noexcept {
  SelfExe& s = self();
  if (!s.ready) return ENOENT;
  pid_t pid = 0;
  return posix_spawn(&pid, s.path, &s.actions, &s.attr, s.argv, environ);
}

std::vector<std::string> self_args() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  bool first = true;
  while (at < all.size()) {
    const std::size_t end = all.find('\0', at);
    std::string arg = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!first) args.push_back(std::move(arg));
    first = false;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

int spawn_self_with_args(const std::vector<std::string>& args) {
  SelfExe& s = self();
  if (!s.ready) return ENOENT;
  std::vector<char*> argv;
  argv.push_back(s.path);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, s.path, &s.actions, &s.attr, argv.data(), environ);
}

namespace {

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::expected<std::optional<int>, std::string> spawn_and_wait(const std::vector<std::string>& argv,
                                                               std::chrono::milliseconds limit) {
  if (argv.empty()) return std::unexpected(std::string("start: no program"));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(fmt::format("start {}: {}", argv[0], std::error_code(rc, std::generic_category()).message()));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return exit_status(status);
    if (done < 0 && errno != EINTR) return std::unexpected(fmt::format("wait {}: {}", argv[0], std::error_code(errno, std::generic_category()).message()));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Still running (an opener that lasts as long as the viewer it started): nobody waits for it
  // here, but it must not stay a zombie once it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::optional<int>();
}

std::expected<std::uint64_t, std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(fmt::format("descriptor limit: {}", std::system_category().message(errno)));
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return std::unexpected(fmt::format("descriptor limit: {}", std::system_category().message(errno)));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace os
