#pragma once
// One running copy per user: a lock file held with flock, plus a local socket through which
// a later launch hands its command line over to the running copy, waits for its answer
// ("ok" or "refused") and then ends.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

class Runtime;

// What a launch hands over: its arguments (argv[0] included) and its working folder.
struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  enum class Role {
    Primary,     // this process holds the lock
    HandedOver,  // another copy runs and has taken our launch request
    Refused,     // another copy runs and turned our launch request down (another user's)
    Unreachable  // another copy holds the lock but its socket took nothing
  };

  struct Options {
    std::filesystem::path dir;  // holds "instance.lock" and "instance.sock"; created 0700
    // How long a start waits for the lock, so that a predecessor still exiting (a restart)
    // can let go before this launch decides it is the second one.
    std::chrono::milliseconds lock_wait{2000};
    // A descriptor of the lock file that already holds the lock (passed on by the predecessor
    // at an update): taken over when it is this folder's lock file, so the lock never goes free.
    int held_lock_fd = -1;
  };

  // Takes the lock or hands `self` over. Errors: the folder or the lock file is unusable.
  // options.held_lock_fd is owned by the result when it was taken over, else left to the caller.
  static std::expected<SingleInstance, std::string> acquire(const Options& options, const LaunchRequest& self);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  Role role() const;
  // For Primary: why later launches cannot reach us (empty when listening); for Unreachable
  // and Refused: why the hand-over failed.
  const std::string& note() const;
  // Whether options.held_lock_fd became this instance's lock (it owns it now).
  bool took_held_lock() const;

  // Primary only: accepts hand-overs as a task on rt and calls on_launch (on a runtime
  // thread) for each one from the same user. Runs until this object is destroyed.
  void serve(Runtime& rt, std::function<void(LaunchRequest)> on_launch);

  // Closes the lock and the socket of this process's primary instance and removes the socket
  // file, so that a successor can take over at once. Async-signal-safe; used by the restart,
  // after which the process ends without further clean-up.
  static void release_for_restart() noexcept;

  // The lock descriptor of this process's primary instance (-1: none), for a successor to
  // inherit. Async-signal-safe.
  static int lock_fd() noexcept;

  // As release_for_restart, but the socket file stays: the successor already holds the lock
  // and may have bound its own socket there.
  static void release_to_successor() noexcept;

 private:
  struct State;
  explicit SingleInstance(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace shell
