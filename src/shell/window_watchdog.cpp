#include "shell/window_watchdog.h"

#include <algorithm>
#include <ctime>

#include <glib.h>

#include "shell/restart.h"

namespace shell {

bool BeatJudge::check(Time now) {
  if (last_check_ && now - *last_check_ > timing_.late) waiting_from_.store(now.count());
  last_check_ = now;
  const Time from(std::max(last_beat_.load(), waiting_from_.load()));
  return now - from >= timing_.limit;
}

std::chrono::nanoseconds watchdog_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

namespace {

gboolean on_beat(gpointer data) {
  (*static_cast<std::shared_ptr<BeatJudge>*>(data))->beat(watchdog_now());
  return G_SOURCE_CONTINUE;
}

void free_judge(gpointer data) { delete static_cast<std::shared_ptr<BeatJudge>*>(data); }

}  // namespace

WindowWatchdog::WindowWatchdog(OnSilence on_silence, WatchdogTiming timing)
    : timing_(timing), judge_(std::make_shared<BeatJudge>(timing, watchdog_now())), on_silence_(std::move(on_silence)) {
  const auto beat_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.beat).count();
  // Default priority: the same as the work other threads post to the loop, which a loop that
  // only serves its own higher-priority sources never reaches either.
  source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(beat_ms, 1)), on_beat,
                               new std::shared_ptr<BeatJudge>(judge_), free_judge);
  thread_ = std::thread([this] { run_checks(); });
}

WindowWatchdog::~WindowWatchdog() {
  disarm();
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
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, timing_.check, [this] { return stop_; })) return;
    if (!judge_->check(watchdog_now())) continue;
    lock.unlock();
    on_silence_();
    return;
  }
}

[[noreturn]] void restart_after_silence() noexcept {
  SafeText text;
  text.put("the window thread has not answered for ");
  text.num(static_cast<unsigned long long>(kWindowThreadLimit.count()));
  text.put(" s; the player restarts");
  write_record_signal_safe("ERROR", text.data, text.len);
  pause_after_early_crash();
  respawn_from_signal();
}

}  // namespace shell
