#pragma once
// Restarting the process: the program's own executable (the path captured at start) is
// started afresh with no arguments, and this process ends with exit code 1.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace shell {

// Logs "=== Orvanteel <version> respawning self (pid=..) ===", releases the single-instance
// lock, starts the successor, flushes the log and ends the process with code 1. Any thread.
// When another thread is already restarting, waits for that (bounded) instead.
[[noreturn]] void respawn();

// After an update: logs "=== Orvanteel <version> restarting after update (pid=..) ===",
// starts the program file captured at start with this process's arguments (the program path
// left out), then lets go of the lock (the successor waits for it) and ends with exit code 0.
// Called off the main thread, it runs there while the caller waits. Returns only when the new
// program could not be started: why; this process then keeps its lock and runs on.
[[nodiscard]] std::string shell_restart();

// The same for a fatal-signal handler: pre-formatted texts and async-signal-safe calls only.
[[noreturn]] void respawn_from_signal() noexcept;

// A fixed buffer filled with async-signal-safe steps only, for the texts of the signal path.
// What does not fit is cut off.
struct SafeText {
  char data[1024];
  std::size_t len = 0;
  void put(const char* s, std::size_t n) noexcept {
    while (n-- && len < sizeof(data)) data[len++] = *s++;
  }
  void put(const char* s) noexcept { put(s, std::strlen(s)); }
  void put(std::string_view s) noexcept { put(s.data(), s.size()); }
  // v in base 10 or 16 (lower-case digits), zero-padded to width digits.
  void num(unsigned long long v, int width = 1, unsigned base = 10) noexcept {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v);
    while (n < width) digits[n++] = '0';
    while (n) put(&digits[--n], 1);
  }
};

// Writes one log record "[date][time][LEVEL][vorlinax_app_lib] text" with write(2) only, to the
// log file and standard error (standard error alone when the logger is off). level is the
// upper-case word. Local time uses the UTC offset noted by prepare_signal_records().
void write_record_signal_safe(const char* level, const char* text, std::size_t len) noexcept;

// Notes what the signal path cannot look up safely later (the local UTC offset, the start time).
void prepare_signal_records();

// After a crash within the first seconds of the process, waits out the rest of them, so a
// failure that survives restarts (a broken database file, no display) does not spin the CPU
// and flood the log. Async-signal-safe.
void pause_after_early_crash() noexcept;

}  // namespace shell
