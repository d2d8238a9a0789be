#pragma once
// The process's last resort: log a PANIC record and restart the process.

#include <string_view>

namespace shell {

// Logs "=== Orvanteel <version> PANIC (pid=..): <what> ===" at error (when the logger is not
// off), writes what to standard error and restarts the process. Never returns. Any thread.
[[noreturn]] void panic(std::string_view what);

// Makes every escaping exception (std::terminate: uncaught in a thread, a noexcept violation)
// and the fatal signals SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL end in the same logged
// restart; the signals take an async-signal-safe path. Call first, on the main thread.
void install_panic_hook();

}  // namespace shell
