#pragma once
// A pause that ends when the test moves its clock on, so timers of seconds or minutes run in
// no time and in a known order.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "shell/notify.h"
#include "shell/runtime.h"
#include "support/eventually.h"

namespace testing_support {

class ManualSleeper {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The pause to hand to the code under test. The sleeper must outlive every pause.
  shell::SleepFn fn() {
    return [this](Duration d) { return sleep(this, d); };
  }

  // Moves the clock on by d, ending every pause that is due by then.
  void advance(Duration d) {
    std::vector<std::shared_ptr<shell::Notify>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      auto split = std::stable_partition(waiters_.begin(), waiters_.end(),
                                         [&](const Waiter& w) { return w.deadline > now_; });
      for (auto it = split; it != waiters_.end(); ++it) due.push_back(it->wake);
      waiters_.erase(split, waiters_.end());
    }
    for (auto& w : due) w->notify_one();
  }

  // Pauses begun and not yet ended.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  // Waits (really, at most bound) until n pauses are pending.
  bool wait_pending(std::size_t n, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) const {
    return eventually([&] { return pending() >= n; }, bound, std::chrono::milliseconds(2));
  }

 private:
  struct Waiter {
    Duration deadline;
    std::shared_ptr<shell::Notify> wake;
  };

  static shell::Task<void> sleep(ManualSleeper* self, Duration d) {
    auto wake = std::make_shared<shell::Notify>();
    {
      std::lock_guard lock(self->mutex_);
      self->waiters_.push_back({self->now_ + d, wake});
    }
    // Far longer than any test: only advance() ends the pause.
    co_await wake->wait_for(std::chrono::hours(24));
  }

  mutable std::mutex mutex_;
  Duration now_{};
  std::vector<Waiter> waiters_;
};

}  // namespace testing_support
