#pragma once
// The process's last resort: log a PANIC record and restart the process.

#include <memory>
#include <string_view>

namespace shell {

// Logs "=== Orvanteel <version> PANIC (pid=..): <what> ===" at error (when the logger is not
// off), writes what to standard error and restarts the process. Never returns. Any thread.
[[noreturn]] void panic(std::string_view what);

// Makes every escaping exception (std::terminate: uncaught in a thread, a noexcept violation)
// and the fatal signals SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL end in the same logged
// restart; the signals take an async-signal-safe path. Call first, on the main thread.
void install_panic_hook();

// Gives the calling thread its own stack for signal handlers while in scope, so a stack
// overflow on it still ends in a logged restart. For threads the program starts itself.
class AltSignalStack {
 public:
  AltSignalStack();
  ~AltSignalStack();
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  std::unique_ptr<char[]> stack_;
  bool installed_ = false;
};

}  // namespace shell
