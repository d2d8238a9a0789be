#pragma once
// The running program's own executable, and starting it again as a fresh process; and running
// another program for a bounded while.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace os {

// Resolves /proc/self/exe once and keeps the path text as it was at start, so a binary
// replaced by an update later restarts the new file. Call early, before any thread starts.
void capture_self_exe();

// The path captured at start; an error when capture_self_exe failed or never ran.
std::expected<std::filesystem::path, std::string> self_exe();

// Whether a path was captured. Async-signal-safe.
bool self_exe_captured() noexcept;

// Starts the captured executable with argv[0] only, the current environment and working
// folder, no descriptor beyond 0-2, and default signal dispositions and mask; does not wait
// for it. Returns 0 or an errno value (ENOENT when no path was captured).
// Async-signal-safe: everything it needs is prepared by capture_self_exe.
int spawn_self() noexcept;

// This process's command-line arguments without the program path (from /proc/self/cmdline).
std::vector<std::string> self_args();

// Starts the captured executable with argv[0] and args, like spawn_self otherwise. Not
// async-signal-safe. Returns 0 or an errno value.
int spawn_self_with_args(const std::vector<std::string>& args);
// Starts argv[0] (looked up on PATH) with argv as its arguments, no shell, the standard streams
// inherited and no other descriptor, and waits at most limit for it to end. Result: its exit
// status (128 + the signal for a killed child), or none when it still runs after limit; such a
// child is left running and reaped in the background. Error: "start {}: {}" (program, cause).
std::expected<std::optional<int>, std::string> spawn_and_wait(const std::vector<std::string>& argv,
                                                               std::chrono::milliseconds limit);

// Raises the soft limit on open descriptors to the hard one (a server's connections, files and
// requests all take one). Result: the soft limit now in force, or "descriptor limit: {cause}".
std::expected<std::uint64_t, std::string> raise_descriptor_limit();

}  // namespace os
