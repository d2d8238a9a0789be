#include "shell/restart.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <system_error>

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "logging/log.h"
#include "os/process.h"
#include "shell/single_instance.h"
#include "util/identity.h"

namespace shell {

namespace {

constexpr const char* kTarget = "vorlinax_app_lib";

// Process-wide by nature: reached from fatal-signal handlers, which have no handle.
std::atomic<long> g_utc_offset{0};  // seconds east of UTC, noted at start
std::atomic<pid_t> g_restart_owner{0};
std::atomic<long long> g_start_ns{0};  // CLOCK_MONOTONIC at start

constexpr long long kEarlyCrashNs = 5'000'000'000;

long long monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

pid_t current_tid() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::atomic<int> g_mode{static_cast<int>(RestartMode::Normal)};
std::atomic<bool> g_stop_asked{false};
std::atomic<bool> g_stop_recorded{false};

// After a stop was asked for: one record, the lock let go, and the end with no successor.
[[noreturn]] void end_instead_of_restart(int code) noexcept {
  static constexpr char kStopped[] = "respawn: a stop was asked for; no player starts after this one";
  write_record_signal_safe("WARN", kStopped, sizeof(kStopped) - 1);
  SingleInstance::release_for_restart();
  ::_exit(code);
}

// Long enough for a restart after an update, which waits for its successor's word.
constexpr int kClaimTries = 600;  // of 100 ms

// Makes the caller the one thread that restarts. While another thread restarts, waits until it
// ends the process or gives up (its successor did not start); should it hang, ends the process.
// A fault inside the restart path re-enters on the same thread, which goes on.
void claim_restart() noexcept {
  const pid_t me = current_tid();
  for (int i = 0;; ++i) {
    pid_t expected = 0;
    if (g_restart_owner.compare_exchange_strong(expected, me) || expected == me) return;
    if (i >= kClaimTries) ::_exit(1);
    timespec pause{0, 100'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

void give_up_restart() noexcept { g_restart_owner = 0; }

// An ERROR record "<what><the errno's description>" from the signal path.
void write_error_signal_safe(const char* what, int err) noexcept;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) noexcept {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

void prepare_signal_records() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  g_utc_offset = local.tm_gmtoff;
  g_start_ns = monotonic_ns();
  // Built now so that the signal path never constructs the logger's registry.
  (void)logging::enabled();
}

void write_record_signal_safe(const char* level, const char* text, std::size_t len) noexcept {
  if (!logging::enabled()) {
    ::write(STDERR_FILENO, text, len);
    ::write(STDERR_FILENO, "\n", 1);
    return;
  }
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long t = static_cast<long long>(ts.tv_sec) + g_utc_offset.load();
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long secs = t - days * 86400;
  long long y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  SafeText line;
  line.put("[");
  line.num(static_cast<unsigned long long>(y), 4);
  line.put("-");
  line.num(m, 2);
  line.put("-");
  line.num(d, 2);
  line.put("][");
  line.num(static_cast<unsigned long long>(secs / 3600), 2);
  line.put(":");
  line.num(static_cast<unsigned long long>(secs / 60 % 60), 2);
  line.put(":");
  line.num(static_cast<unsigned long long>(secs % 60), 2);
  line.put("][");
  line.put(level);
  line.put("][");
  line.put(kTarget);
  line.put("] ");
  line.put(text, len);
  if (line.len == sizeof(line.data)) line.len--;
  line.put("\n");
  logging::write_signal_safe(line.data, line.len);
}

namespace {

void write_error_signal_safe(const char* what, int err) noexcept {
  SafeText failed;
  failed.put(what);
  const char* desc = ::strerrordesc_np(err);
  failed.put(desc ? desc : "unknown error");
  write_record_signal_safe("ERROR", failed.data, failed.len);
}

}  // namespace

void pause_after_early_crash() noexcept {
  long long start = g_start_ns.load();
  if (start == 0) return;
  long long left = start + kEarlyCrashNs - monotonic_ns();
  if (left <= 0) return;
  timespec pause{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void set_restart_mode(RestartMode mode) noexcept { g_mode = static_cast<int>(mode); }

void note_stop_asked() noexcept { g_stop_asked.store(true); }

bool stop_asked() noexcept { return g_stop_asked.load(); }

bool claim_stop_record() noexcept { return !g_stop_recorded.exchange(true); }

RestartMode restart_mode() noexcept { return static_cast<RestartMode>(g_mode.load()); }

void respawn() {
  claim_restart();
  auto logger = logging::get(kTarget);
  logger->warn("=== {} {} respawning self (pid={}) ===", util::kProductName, util::kVersion, ::getpid());
  if (stop_asked()) {
    logging::flush();
    end_instead_of_restart(0);
  }
  if (!os::self_exe_captured()) {
    logger->error("respawn: current_exe() failed");
    give_up_restart();
    return;
  }
  // The successor appends to the same log: ours must be on disk first.
  logging::flush();
  // Started before the lock goes: should it fail, this process still holds everything. A release
  // on trial starts itself again, so a deliberate restart neither ends nor fails its trial.
  if (int err = restart_mode() == RestartMode::Normal ? os::spawn_self() : os::spawn_running()) {
    logger->error("respawn spawn failed: {}; running on", errno_text(err));
    give_up_restart();
    return;
  }
  SingleInstance::release_for_restart();
  logging::flush();
  ::_exit(1);
}

[[noreturn]] void respawn_after_failure(Failure failure) {
  claim_restart();
  auto logger = logging::get(kTarget);
  logger->warn("=== {} {} respawning self (pid={}) ===", util::kProductName, util::kVersion, ::getpid());
  if (stop_asked()) {
    logging::flush();
    end_instead_of_restart(1);
  }
  if (!os::self_exe_captured()) {
    logger->error("respawn: current_exe() failed");
  } else {
    const RestartMode mode = restart_mode();
    if (mode == RestartMode::HandOver && os::predecessor_waits()) {
      logger->warn("respawn: the program that started this one runs on");
      logging::flush();
      ::_exit(1);
    }
    int err = 0;
    if (mode != RestartMode::Normal && failure == Failure::Outside && os::runs_from_next()) {
      err = os::spawn_running();
    } else {
      if (mode != RestartMode::Normal)
        logger->warn("respawn: this program failed in its trial; the program path starts {}",
                     os::runs_from_next() ? "the program that ran before" : "this release, which has become the program");
      logging::flush();
      err = os::spawn_self();
    }
    if (err) logger->error("respawn spawn failed: {}", errno_text(err));
    SingleInstance::release_for_restart();
  }
  logging::flush();
  ::_exit(1);
}

std::string shell_restart() {
  claim_restart();
  auto logger = logging::get(kTarget);
  logger->info("=== {} {} restarting after update (pid={}) ===", util::kProductName, util::kVersion, ::getpid());
  const std::vector<std::string> args = os::self_args();
  logging::flush();
  // This process keeps its lock and its screen until the new program says that it runs.
  os::Successor successor;
  // The successor gets our lock as it starts: a launch in between must not find it free.
  if (int err = os::spawn_successor(args, successor, SingleInstance::lock_fd())) {
    give_up_restart();
    return fmt::format("restart spawn failed: {}", errno_text(err));
  }
  const os::SuccessorFate fate = os::await_successor(successor, kHandOverLimit);
  if (fate.kind == os::SuccessorFate::Kind::Running) {
    SingleInstance::release_to_successor();
    logging::flush();
    ::_exit(0);
  }
  give_up_restart();
  return fmt::format("the new program did not take over: {}", os::describe(fate, kHandOverLimit));
}

[[noreturn]] void respawn_from_signal() noexcept {
  claim_restart();
  SafeText text;
  text.put("=== ");
  text.put(util::kProductName);
  text.put(" ");
  text.put(util::kVersion);
  text.put(" respawning self (pid=");
  text.num(static_cast<unsigned long long>(::getpid()));
  text.put(") ===");
  write_record_signal_safe("WARN", text.data, text.len);
  if (stop_asked()) end_instead_of_restart(1);
  if (!os::self_exe_captured()) {
    static constexpr char kNoExe[] = "respawn: current_exe() failed";
    write_record_signal_safe("ERROR", kNoExe, sizeof(kNoExe) - 1);
    ::_exit(1);
  }
  const RestartMode mode = restart_mode();
  if (mode == RestartMode::HandOver && os::predecessor_waits()) {
    static constexpr char kRunsOn[] = "respawn: the program that started this one runs on";
    write_record_signal_safe("WARN", kRunsOn, sizeof(kRunsOn) - 1);
    ::_exit(1);
  }
  if (mode != RestartMode::Normal) {
    // Committed just before the end of the trial: the program path already holds this release.
    static constexpr char kFailed[] =
        "respawn: this program failed in its trial; the program path starts the program that ran before";
    static constexpr char kFailedCommitted[] =
        "respawn: this program failed in its trial; the program path starts this release, which has become the "
        "program";
    if (os::runs_from_next()) write_record_signal_safe("WARN", kFailed, sizeof(kFailed) - 1);
    else write_record_signal_safe("WARN", kFailedCommitted, sizeof(kFailedCommitted) - 1);
  }
  if (int err = os::spawn_self()) write_error_signal_safe("respawn spawn failed: ", err);
  SingleInstance::release_for_restart();
  ::_exit(1);
}

}  // namespace shell
