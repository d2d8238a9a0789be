#include "os/process.h"

#include <fstream>
#include <iterator>

#include <cerrno>
#include <climits>
#include <csignal>
#include <system_error>

#include <fmt/format.h>
#include <spawn.h>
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

}  // namespace os
