#pragma once
// Child processes for tests that run a real program: started with posix_spawn in a chosen
// environment, their standard output and error kept in a file, and waited for with a bound.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/eventually.h"

extern char** environ;

namespace testing_support {

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;   // "NAME=value"
  std::filesystem::path output;   // standard output and error are appended here
  // An open descriptor (first) the child gets under another number (second).
  std::optional<std::pair<int, int>> inherit;
};

// Starts the program; posix_spawn's result (0, or an errno value).
inline int spawn(const SpawnOptions& options, pid_t& pid) {
  std::vector<std::string> args = options.argv, env = options.env;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = options.output.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (options.inherit) posix_spawn_file_actions_adddup2(&actions, options.inherit->first, options.inherit->second);
  const int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// This process's environment without the variables whose text starts with one of prefixes.
inline std::vector<std::string> environment_without(std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view var = *e;
    bool dropped = false;
    for (std::string_view p : prefixes) dropped = dropped || var.starts_with(p);
    if (!dropped) env.emplace_back(var);
  }
  return env;
}

// Still running (a child, or an orphan handed to us, not yet reaped). When it has ended it is
// reaped now and status gets its wait status.
inline bool running(pid_t pid, int* status = nullptr) {
  int s = 0;
  pid_t r = ::waitpid(pid, &s, WNOHANG);
  if (r == pid) {
    if (status) *status = s;
    return false;
  }
  return r == 0;
}

// Waits at most bound for pid to end and reaps it; false when it is still running.
inline bool wait_exit(pid_t pid, int& status, std::chrono::milliseconds bound) {
  return eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound, std::chrono::milliseconds(20));
}

}  // namespace testing_support
