#pragma once
// The watchdog of the window thread. The main loop beats (a timeout that notes the time) and a
// thread of its own checks the beat: a loop that has not run for the limit has stopped (a
// deadlock in GTK, WebKit or the player, a call that never returns), and the process restarts.
// A check that comes late itself (the whole process was stopped, the machine slept) says
// nothing about the loop: the wait starts again from it, as it does when the process is
// continued after a stop. Silence counts only when two checks in a row find it.
//
// Once a stop was asked for (SIGTERM, stop_asked in restart.h) silence no longer restarts
// anything: the loop ends the process itself at once, and when it has not within the stop's
// grace (it hangs), the checking thread ends the process without a successor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace shell {

// No bounded piece of main-loop work takes this long.
inline constexpr std::chrono::seconds kWindowThreadLimit{30};

struct WatchdogTiming {
  std::chrono::nanoseconds limit = kWindowThreadLimit;
  std::chrono::nanoseconds beat = std::chrono::seconds(1);   // the main loop's beat
  std::chrono::nanoseconds check = std::chrono::seconds(1);  // the checking thread's pace
  // A check later than this after the one before: the process or the machine was held.
  std::chrono::nanoseconds late = std::chrono::seconds(5);
  // From the first check that sees a stop asked for to the end without the loop.
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(3);
};

// The verdict on the beats, apart from clocks and threads. Times are on one clock that goes on
// while the machine sleeps. beat() from any thread; check() from one thread at a time.
class BeatJudge {
 public:
  using Time = std::chrono::nanoseconds;
  BeatJudge(WatchdogTiming timing, Time now) : timing_(timing), last_beat_(now.count()), waiting_from_(now.count()) {}

  void beat(Time now) { last_beat_.store(now.count()); }
  // The wait starts again from this moment (the process was continued after a stop).
  void restart_wait(Time from);
  // True when the loop has been silent for the limit, counting only from the last check that
  // came on time, at this check and the one before.
  bool check(Time now);
  // How late the last check came after the one before, when it came late; zero otherwise.
  Time held() const { return held_; }
  // Since the loop last beat.
  Time since_beat(Time now) const { return now - Time(last_beat_.load()); }

 private:
  WatchdogTiming timing_;
  std::atomic<long long> last_beat_;
  std::atomic<long long> waiting_from_;
  std::optional<Time> last_check_;
  bool silent_before_ = false;
  Time held_{0};
};

// The clock of the beats: CLOCK_BOOTTIME, so a machine that slept shows as a late check.
std::chrono::nanoseconds watchdog_now();

class WindowWatchdog {
 public:
  inline static constexpr const char* kStateName = "vorlinax_app_lib::WindowWatchdog";
  using OnSilence = std::function<void()>;

  // Starts the beat on the default main context and the checking thread. Call on the main
  // thread once the window exists. on_silence, or on_stuck_stop (a stop asked for that the loop
  // has not carried out within the grace), runs once, on the checking thread.
  explicit WindowWatchdog(OnSilence on_silence, WatchdogTiming timing = {}, OnSilence on_stuck_stop = {});
  // Stops the beat (on the main thread) and the checking thread.
  ~WindowWatchdog();
  WindowWatchdog(const WindowWatchdog&) = delete;
  WindowWatchdog& operator=(const WindowWatchdog&) = delete;

  // The checks end: the loop is over and the process is ending on its own.
  void disarm();
  // Since the main loop last beat. Any thread.
  std::chrono::nanoseconds since_beat() const;

  // The player page has shown its first screen (the boot screen, the activation code or a
  // slide). Any thread.
  void note_first_screen() { first_screen_.store(true); }
  bool first_screen_shown() const { return first_screen_.load(); }

 private:
  void run_checks();

  WatchdogTiming timing_;
  std::shared_ptr<BeatJudge> judge_;
  OnSilence on_silence_;
  OnSilence on_stuck_stop_;
  unsigned source_ = 0;
  struct sigaction before_{};
  bool handler_set_ = false;
  std::atomic<bool> first_screen_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The player's answer to a silent window thread: one error record and the restart that follows
// a panic (a successor starts, the lock goes to it, this process ends); after a stop was asked
// for, the end without a successor. Async-signal-safe steps only: the stopped thread may hold
// any lock, the logger's and the allocator's included.
[[noreturn]] void restart_after_silence() noexcept;

// A stop asked for that the window thread does not carry out: "stopping on SIGTERM" (unless the
// loop wrote it), no successor, exit code 0. Async-signal-safe steps only, as above.
[[noreturn]] void stop_without_window_thread() noexcept;

}  // namespace shell
