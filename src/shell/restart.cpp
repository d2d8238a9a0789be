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
#include "shell/main_thread.h"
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

// True when the caller restarts; false when another thread already does. A fault inside the
// restart path re-enters on the same thread, which goes on.
bool claim_restart() noexcept {
  pid_t me = current_tid();
  pid_t expected = 0;
  return g_restart_owner.compare_exchange_strong(expected, me) || expected == me;
}

// The other thread starts the successor and ends the process; should it hang, end anyway.
[[noreturn]] void wait_for_restart() noexcept {
  for (int i = 0; i < 300; ++i) {
    timespec pause{0, 100'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(1);
}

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

void pause_after_early_crash() noexcept {
  long long start = g_start_ns.load();
  if (start == 0) return;
  long long left = start + kEarlyCrashNs - monotonic_ns();
  if (left <= 0) return;
  timespec pause{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void respawn() {
  if (!claim_restart()) wait_for_restart();
  auto logger = logging::get(kTarget);
  logger->warn("=== {} {} respawning self (pid={}) ===", util::kProductName, util::kVersion, ::getpid());
  if (!os::self_exe_captured()) {
    logger->error("respawn: current_exe() failed");
  } else {
    // The successor appends to the same log: ours must be on disk first.
    logging::flush();
    // Let go of the lock and the socket so the successor takes over at once.
    SingleInstance::release_for_restart();
    if (int err = os::spawn_self()) logger->error("respawn spawn failed: {}", errno_text(err));
  }
  logging::flush();
  ::_exit(1);
}

std::string shell_restart() {
  auto restart = []() -> std::string {
    if (!claim_restart()) wait_for_restart();
    auto logger = logging::get(kTarget);
    logger->info("=== {} {} restarting after update (pid={}) ===", util::kProductName, util::kVersion, ::getpid());
    const std::vector<std::string> args = os::self_args();
    logging::flush();
    // Started before the lock goes: should it fail, this process still holds everything.
    if (int err = os::spawn_self_with_args(args)) {
      g_restart_owner = 0;
      return fmt::format("restart spawn failed: {}", errno_text(err));
    }
    SingleInstance::release_for_restart();
    logging::flush();
    ::_exit(0);
  };
  if (!is_main_thread()) {
    // The main thread ends the process; this task only waits for that, bounded.
    auto ran = run_on_main(restart, std::chrono::minutes(10));
    if (ran) return *ran;
    if (ran.error() == kMainCallTimedOut) return ran.error();
  }
  return restart();
}

[[noreturn]] void respawn_from_signal() noexcept {
  if (!claim_restart()) wait_for_restart();
  SafeText text;
  text.put("=== ");
  text.put(util::kProductName);
  text.put(" ");
  text.put(util::kVersion);
  text.put(" respawning self (pid=");
  text.num(static_cast<unsigned long long>(::getpid()));
  text.put(") ===");
  write_record_signal_safe("WARN", text.data, text.len);
  if (!os::self_exe_captured()) {
    static constexpr char kNoExe[] = "respawn: current_exe() failed";
    write_record_signal_safe("ERROR", kNoExe, sizeof(kNoExe) - 1);
  } else {
    SingleInstance::release_for_restart();
    if (int err = os::spawn_self()) {
      SafeText failed;
      failed.put("respawn spawn failed: ");
      const char* desc = ::strerrordesc_np(err);
      failed.put(desc ? desc : "unknown error");
      write_record_signal_safe("ERROR", failed.data, failed.len);
    }
  }
  ::_exit(1);
}

}  // namespace shell
