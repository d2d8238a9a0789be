#pragma once
// The running program's own executable, and starting it again as a fresh process; and running
// another program for a bounded while.
//
// The program path is what the autostart entry and every restart name. A release on trial runs
// from "<program>.next" beside it until it has proved itself; every process started here gets
// the program path as its argv[0], whichever file it runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace os {

// Where a release waits and runs during its trial.
inline constexpr std::string_view kNextSuffix = ".next";

// Resolves /proc/self/exe once and keeps the path text as it was at start, so a binary
// replaced by an update later restarts the new file. A file named "<program>.next" whose
// "<program>" exists is a release on trial: its program path is "<program>". Call early,
// before any thread starts.
void capture_self_exe();

// The program path captured at start; an error when capture_self_exe failed or never ran.
std::expected<std::filesystem::path, std::string> self_exe();

// Whether a path was captured. Async-signal-safe.
bool self_exe_captured() noexcept;

// Whether this process runs from "<program>.next" and its trial has not been committed.
// Async-signal-safe.
bool runs_from_next() noexcept;

// The release this process runs has become the program file (renamed over it): restarts
// from now on start the program path. Async-signal-safe.
void note_committed() noexcept;

// Starts the program path with argv[0] only, the current environment and working folder, no
// descriptor beyond 0-2, and default signal dispositions and mask; does not wait for it.
// Returns 0 or an errno value (ENOENT when no path was captured).
// Async-signal-safe: everything it needs is prepared by capture_self_exe.
int spawn_self() noexcept;

// As spawn_self, but starts the file this process runs from ("<program>.next" while
// runs_from_next()). Async-signal-safe.
int spawn_running() noexcept;

// This process's command-line arguments without the program path (from /proc/self/cmdline).
std::vector<std::string> self_args();

// Starts the program path with argv[0] and args, like spawn_self otherwise. Not
// async-signal-safe. Returns 0 or an errno value.
int spawn_self_with_args(const std::vector<std::string>& args);

// A successor started to take over from this process: it says so on a pipe once it runs.
struct Successor {
  pid_t pid = -1;
  int word_fd = -1;  // the read end; -1 once closed
};

// Starts the release installed as "<program>.next" with the program path as argv[0] and args,
// the write end of a pipe as its descriptor 3 and kHandOverVar naming it in its environment.
// Returns 0 or an errno value.
int spawn_successor(const std::vector<std::string>& args, Successor& out);

// What became of a successor within the time it was given.
struct SuccessorFate {
  enum class Kind { Running, Ended, Silent } kind = Kind::Silent;
  int status = 0;  // Ended: its exit status (128 + the signal for a killed one)
};

// Waits at most limit for the successor's word. A successor that ends first is reaped; one
// that stays silent is killed and reaped. The pipe is closed either way.
SuccessorFate await_successor(Successor& successor, std::chrono::milliseconds limit);

// For a process that ends while await_successor still waits: kills the successor, which has not
// said that it runs, so it cannot take over from nobody later. Async-signal-safe.
void end_waiting_successor() noexcept;

// "it ended with exit code 1", "it ended by signal SIGSEGV", "it did not say it runs within 30 s".
std::string describe(const SuccessorFate& fate, std::chrono::milliseconds limit);

inline constexpr const char* kHandOverVar = "ORV_HANDOVER_FD";

// In a successor: the descriptor its predecessor waits on (kHandOverVar, removed from the
// environment so that no later process inherits it). Call first, before any thread starts.
std::optional<int> take_handover_fd();

// Says "running" on that descriptor and closes it; false when the predecessor is gone.
bool say_running(int fd);

// Whether the predecessor that started this process is still its parent. Async-signal-safe.
bool predecessor_waits() noexcept;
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
