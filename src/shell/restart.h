#pragma once
// Restarting the process: the program's own executable (the path captured at start) is
// started afresh with no arguments, and this process ends with exit code 1.

#include <cstddef>

namespace shell {

// Logs "=== Orvanteel <version> respawning self (pid=..) ===", releases the single-instance
// lock, starts the successor, flushes the log and ends the process with code 1. Any thread.
// When another thread is already restarting, waits for that (bounded) instead.
[[noreturn]] void respawn();

// The same for a fatal-signal handler: pre-formatted texts and async-signal-safe calls only.
[[noreturn]] void respawn_from_signal() noexcept;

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
