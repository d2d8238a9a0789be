#include "shell/window_watchdog.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include <unistd.h>

#include <glib.h>

#include "logging/log.h"
#include "os/process.h"
#include "shell/restart.h"
#include "shell/single_instance.h"
#include "util/identity.h"

namespace shell {

namespace {
constexpr const char* kTarget = "vorlinax_app_lib";
}  // namespace

void BeatJudge::restart_wait(Time from) {
  waiting_from_.store(std::max<long long>(waiting_from_.load(), from.count()));
  silent_before_ = false;
}

bool BeatJudge::check(Time now) {
  held_ = last_check_ && now - *last_check_ > timing_.late ? now - *last_check_ : Time{0};
  if (held_ > Time{0}) {
    waiting_from_.store(now.count());
    silent_before_ = false;
  }
  last_check_ = now;
  const Time from(std::max(last_beat_.load(), waiting_from_.load()));
  const bool silent = now - from >= timing_.limit;
  // A continue lands on some thread a moment after the checks may already run again: one
  // verdict alone could still count the stop.
  const bool fire = silent && silent_before_;
  silent_before_ = silent;
  return fire;
}

std::chrono::nanoseconds watchdog_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

namespace {

// When the process was last continued after a stop (SIGCONT), on watchdog_now()'s clock.
std::atomic<long long> g_continued_ns{0};

void on_continue(int) {
  const int saved = errno;
  g_continued_ns.store(watchdog_now().count());
  errno = saved;
}

gboolean on_beat(gpointer data) {
  (*static_cast<std::shared_ptr<BeatJudge>*>(data))->beat(watchdog_now());
  return G_SOURCE_CONTINUE;
}

void free_judge(gpointer data) { delete static_cast<std::shared_ptr<BeatJudge>*>(data); }

}  // namespace

WindowWatchdog::WindowWatchdog(OnSilence on_silence, WatchdogTiming timing, OnSilence on_stuck_stop)
    : timing_(timing),
      judge_(std::make_shared<BeatJudge>(timing, watchdog_now())),
      on_silence_(std::move(on_silence)),
      on_stuck_stop_(std::move(on_stuck_stop)) {
  const auto beat_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.beat).count();
  // Default priority: the same as the work other threads post to the loop, which a loop that
  // only serves its own higher-priority sources never reaches either.
  source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(beat_ms, 1)), on_beat,
                               new std::shared_ptr<BeatJudge>(judge_), free_judge);
  struct sigaction continued {};
  continued.sa_handler = on_continue;
  sigemptyset(&continued.sa_mask);
  continued.sa_flags = SA_RESTART;
  handler_set_ = ::sigaction(SIGCONT, &continued, &before_) == 0;
  thread_ = std::thread([this] { run_checks(); });
}

WindowWatchdog::~WindowWatchdog() {
  disarm();
  if (handler_set_) ::sigaction(SIGCONT, &before_, nullptr);
  if (source_) g_source_remove(source_);
}

void WindowWatchdog::disarm() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::chrono::nanoseconds WindowWatchdog::since_beat() const { return judge_->since_beat(watchdog_now()); }

void WindowWatchdog::run_checks() {
  long long seen_continue = g_continued_ns.load();
  std::optional<std::chrono::steady_clock::time_point> stop_seen;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, timing_.check, [this] { return stop_; })) return;
    // A stop asked for is never answered with a successor. A loop that runs ends the process
    // well within the grace; one that does not has stopped.
    if (stop_asked()) {
      const auto now = std::chrono::steady_clock::now();
      if (!stop_seen) stop_seen = now;
      if (now - *stop_seen < timing_.stop_grace || !on_stuck_stop_) continue;
      lock.unlock();
      on_stuck_stop_();
      return;
    }
    if (const long long continued = g_continued_ns.load(); continued != seen_continue) {
      seen_continue = continued;
      judge_->restart_wait(std::chrono::nanoseconds(continued));
      logging::get(kTarget)->info("window watchdog: the process was continued after a stop; the wait starts again");
    }
    const bool silent = judge_->check(watchdog_now());
    if (judge_->held() > BeatJudge::Time{0})
      logging::get(kTarget)->info("window watchdog: checks resumed after {:.0f} s (the process was held or the "
                                  "machine slept); the wait starts again",
                                  std::chrono::duration<double>(judge_->held()).count());
    if (!silent) continue;
    lock.unlock();
    on_silence_();
    return;
  }
}

[[noreturn]] void restart_after_silence() noexcept {
  if (stop_asked()) stop_without_window_thread();
  SafeText text;
  text.put("the window thread has not answered for ");
  text.num(static_cast<unsigned long long>(kWindowThreadLimit.count()));
  text.put(" s; the player restarts");
  write_record_signal_safe("ERROR", text.data, text.len);
  pause_after_early_crash();
  respawn_from_signal();
}

[[noreturn]] void stop_without_window_thread() noexcept {
  static constexpr char kStuck[] = "the window thread has not taken up the stop; the player ends without it";
  write_record_signal_safe("WARN", kStuck, sizeof(kStuck) - 1);
  if (claim_stop_record()) {
    SafeText text;
    text.put("=== ");
    text.put(util::kProductName);
    text.put(" ");
    text.put(util::kVersion);
    text.put(" stopping on SIGTERM (pid=");
    text.num(static_cast<unsigned long long>(::getpid()));
    text.put(") ===");
    write_record_signal_safe("INFO", text.data, text.len);
  }
  // A release that has not said it runs must not take over from nobody.
  os::end_waiting_successor();
  SingleInstance::release_for_restart();
  ::_exit(0);
}

}  // namespace shell
