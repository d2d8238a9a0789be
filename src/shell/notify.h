#pragma once
// The two notifier kinds used between tasks.
//  - Notify: notify_one() wakes one waiter, or stores a single pending wake-up for the next
//    waiter when nobody waits (further notifications while one is pending are merged).
//  - WaitersNotifier: notify_waiters() wakes the tasks waiting right now and stores nothing.
// Both are thread-safe and are awaited with a bound.

#include <chrono>
#include <list>
#include <memory>
#include <mutex>

#include "shell/runtime.h"

namespace shell {

class Notify {
 public:
  Notify();
  ~Notify();
  void notify_one();
  // True when woken, false when the timeout passed first.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WaitersNotifier {
 public:
  class Waiter;
  WaitersNotifier();
  ~WaitersNotifier();
  void notify_waiters();
  // Registers a waiter now, so a notification between subscribe() and wait_for() is not lost.
  std::shared_ptr<Waiter> subscribe();
  // True when woken, false on timeout.
  static Task<bool> wait_for(std::shared_ptr<Waiter> waiter, std::chrono::steady_clock::duration timeout);
  // subscribe() and wait_for() in one step.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout);
  // Whether a waiter subscribed and not yet dropped is there.
  bool has_waiters() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell
