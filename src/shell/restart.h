#pragma once
// Restarting the process: the program path (captured at start) is started afresh with no
// arguments, and this process ends with exit code 1; after an update, the release waiting as
// "<program>.next" is started with the arguments, and this process ends with exit code 0 once
// the release has said that it runs.

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace shell {

// What a restart starts. Normal: the program path. HandOver: this process is a release that has
// not yet said it runs; its predecessor, which waits for that word, runs on when it does not
// come, so a failure ends this process without starting anything (unless the predecessor is
// gone: then as Trial). Trial: this process is a release that has said it runs and has not yet
// run its trial period; it alone is responsible for a player now, so a failure starts the
// program path (which still holds the program that ran before), while a deliberate restart
// starts the release again and its trial goes on.
enum class RestartMode { Normal, HandOver, Trial };
void set_restart_mode(RestartMode mode) noexcept;
RestartMode restart_mode() noexcept;
inline bool on_trial() noexcept { return restart_mode() != RestartMode::Normal; }

// A deliberate restart (the nightly job, saved opening hours, a new activation code): logs
// "=== Orvanteel <version> respawning self (pid=..) ===", starts the program path afresh with no
// arguments (a release on trial: its own file, so the trial goes on), then lets go of the single-instance lock and ends the process with code 1. When the
// successor cannot be started it logs "respawn spawn failed: ..." and returns: this process
// still holds its lock and runs on. Any thread. When another thread is already restarting, waits
// for that (bounded) instead.
void respawn();

// Whose failure a restart follows: the program's own, or something outside it (a display that
// is not up yet), which a release on trial does not answer for.
enum class Failure { Program, Outside };

// The restart after a panic (and after a display that cannot be opened yet): as respawn, with
// the restart mode's choice of program, and the process ends whatever happens.
[[noreturn]] void respawn_after_failure(Failure failure = Failure::Program);

// How long an updated program has to say that it runs.
inline constexpr std::chrono::seconds kHandOverLimit{30};

// After an update: logs "=== Orvanteel <version> restarting after update (pid=..) ===", starts
// the release installed as "<program>.next" with this process's arguments (the program path left
// out) and waits on the calling thread, at most kHandOverLimit, for it to say that it runs (once its
// main window exists). Then lets go of the lock (the successor waits for it) and ends with exit
// code 0. Returns only when the new program could not be started, ended or stayed silent: why;
// this process then keeps its lock and screen and runs on. Call it off the main thread, so the
// screen goes on while it waits.
[[nodiscard]] std::string shell_restart();

// The same for a fatal-signal handler: pre-formatted texts and async-signal-safe calls only.
[[noreturn]] void respawn_from_signal() noexcept;

// A stop was asked for (SIGTERM): from then on no restart starts a successor, and the process
// ends instead. Async-signal-safe.
void note_stop_asked() noexcept;
bool stop_asked() noexcept;
// True for the first caller only: the one that writes the stop's record. Async-signal-safe.
bool claim_stop_record() noexcept;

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
