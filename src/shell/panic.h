#pragma once
// The process's last resort: log a PANIC record and restart the process.

#include <string_view>

namespace shell {

// Logs "=== Orvanteel <version> PANIC (pid=..): <what> ===" and restarts the process.
// Never returns. Safe to call from any thread.
[[noreturn]] void panic(std::string_view what);

}  // namespace shell
