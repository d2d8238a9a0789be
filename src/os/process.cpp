#include "os/process.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace os {

namespace {

// Prepared once at start so that spawning needs no allocation (it may run in a signal handler).
// Constant-initialised: it must be usable before any dynamic initialiser has run.
struct SelfExe {
  char path[PATH_MAX];     // the program path
  char running[PATH_MAX];  // the file this process was started from
  char next[PATH_MAX];     // path and kNextSuffix; empty when that does not fit
  char* argv[2];
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool ready;
  bool from_next;  // running is next
  int error;       // errno of the failed readlink; 0 before capture
};

// Process-wide by nature: the fatal-signal path reaches it without any handle.
constinit SelfExe g_self{};
// Set once the release this process runs from "<program>.next" has become the program file.
constinit std::atomic<bool> g_committed{false};
// The parent that waits for this process's word; 0 when none does.
constinit pid_t g_predecessor = 0;
// A successor started by this process that has not said its word yet; 0 when none.
constinit std::atomic<pid_t> g_waiting_successor{0};

SelfExe& self() { return g_self; }

bool copy_path(char (&to)[PATH_MAX], std::string_view from) {
  if (from.size() >= sizeof(to)) return false;
  std::memcpy(to, from.data(), from.size());
  to[from.size()] = '\0';
  return true;
}

}  // namespace

void capture_self_exe() {
  SelfExe& s = self();
  if (s.ready) return;
  char link[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", link, sizeof(link) - 1);
  if (n <= 0) {
    s.error = errno;
    return;
  }
  const std::string_view running(link, static_cast<std::size_t>(n));
  std::string_view program = running;
  if (running.ends_with(kNextSuffix)) {
    const std::string stem(running.substr(0, running.size() - kNextSuffix.size()));
    struct stat st {};
    // A program merely named so is no release on trial.
    if (!stem.empty() && ::stat(stem.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      program = running.substr(0, stem.size());
      s.from_next = true;
    }
  }
  copy_path(s.path, program);
  copy_path(s.running, running);
  if (!copy_path(s.next, std::string(program) + std::string(kNextSuffix))) s.next[0] = '\0';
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

bool runs_from_next() noexcept { return self().from_next && !g_committed.load(); }

void note_committed() noexcept { g_committed = true; }

int spawn_self() noexcept {
  SelfExe& s = self();
  if (!s.ready) return ENOENT;
  pid_t pid = 0;
  return posix_spawn(&pid, s.path, &s.actions, &s.attr, s.argv, environ);
}

int spawn_running() noexcept {
  SelfExe& s = self();
  if (!s.ready) return ENOENT;
  pid_t pid = 0;
  return posix_spawn(&pid, runs_from_next() ? s.running : s.path, &s.actions, &s.attr, s.argv, environ);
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

int spawn_successor(const std::vector<std::string>& args, Successor& out) {
  SelfExe& s = self();
  if (!s.ready || s.next[0] == '\0') return ENOENT;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  std::vector<std::string> env;
  const std::string var = std::string(kHandOverVar) + "=";
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(var)) env.emplace_back(*e);
  env.push_back(var + "3");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(s.path);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto another number drops close-on-exec; onto the same one it would keep it.
  if (pipe_fds[1] == 3) {
    const int moved = ::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 4);
    ::close(pipe_fds[1]);
    pipe_fds[1] = moved;
  }
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  pid_t pid = 0;
  const int rc = pipe_fds[1] < 0 ? EMFILE : posix_spawn(&pid, s.next, &actions, &s.attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return rc;
  }
  out.pid = pid;
  out.word_fd = pipe_fds[0];
  g_waiting_successor = pid;
  return 0;
}

SuccessorFate await_successor(Successor& successor, std::chrono::milliseconds limit) {
  SuccessorFate fate;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string word;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{successor.word_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[16];
    const ssize_t n = ::read(successor.word_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Closed without the word: it ended (or its exec failed), so it can be waited for.
      fate.kind = SuccessorFate::Kind::Ended;
      break;
    }
    word.append(buf, static_cast<std::size_t>(n));
    if (word.find('\n') != std::string::npos) {
      fate.kind = word == "running\n" ? SuccessorFate::Kind::Running : SuccessorFate::Kind::Ended;
      break;
    }
    if (word.size() > 64) break;
  }
  ::close(successor.word_fd);
  successor.word_fd = -1;
  g_waiting_successor = 0;
  if (fate.kind == SuccessorFate::Kind::Running) return fate;
  // Silent (or garbled): it must not take over later.
  if (fate.kind != SuccessorFate::Kind::Ended || word.size()) ::kill(successor.pid, SIGKILL);
  int status = 0;
  const auto reap_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const pid_t done = ::waitpid(successor.pid, &status, WNOHANG);
    if (done == successor.pid) {
      fate.status = exit_status(status);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= reap_until) {
      // Closed its end yet still alive: no longer a candidate either way.
      ::kill(successor.pid, SIGKILL);
      while (::waitpid(successor.pid, &status, 0) < 0 && errno == EINTR) {
      }
      fate.status = exit_status(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fate;
}

void end_waiting_successor() noexcept {
  if (const pid_t pid = g_waiting_successor.exchange(0); pid > 0) ::kill(pid, SIGKILL);
}

std::string describe(const SuccessorFate& fate, std::chrono::milliseconds limit) {
  if (fate.kind == SuccessorFate::Kind::Running) return "it runs";
  if (fate.kind == SuccessorFate::Kind::Silent)
    return fmt::format("it did not say it runs within {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  if (fate.status > 128) {
    const char* abbrev = ::sigabbrev_np(fate.status - 128);
    return fmt::format("it ended by signal SIG{}", abbrev ? abbrev : "?");
  }
  return fmt::format("it ended with exit code {}", fate.status);
}

std::optional<int> take_handover_fd() {
  const char* var = std::getenv(kHandOverVar);
  if (!var) return std::nullopt;
  const bool three = std::string_view(var) == "3";
  ::unsetenv(kHandOverVar);
  struct stat st {};
  if (!three || ::fstat(3, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  // Not for the web engine's helpers: only this process may say it runs.
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  g_predecessor = ::getppid();
  return 3;
}

bool say_running(int fd) {
  static constexpr std::string_view kWord = "running\n";
  ssize_t n;
  do {
    n = ::write(fd, kWord.data(), kWord.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(kWord.size());
}

bool predecessor_waits() noexcept { return g_predecessor != 0 && ::getppid() == g_predecessor; }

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
