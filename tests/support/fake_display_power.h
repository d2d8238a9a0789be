/*
 * Stands in for the display power interface. Each call succeeds and is recorded as a short string
 * under one mutex, so a test can read the order of requests from another thread with calls() or
 * take_calls().
 */
#pragma once
// A display power that records what it was asked to do.

#include <mutex>
#include <string>
#include <vector>

#include "os/display_power.h"

namespace testing_support {

class FakeDisplayPower final : public os::DisplayPower {
 public:
  explicit FakeDisplayPower(bool available = true) : available_(available) {}

  // The comma operator runs record, then returns the flag given at construction; record drops the
  // "available" string, so it never shows in calls().
  bool available() override { return record("available"), available_; }
  std::expected<void, std::string> set_timeout(unsigned minutes) override {
    return record("timeout " + std::to_string(minutes));
  }
  std::expected<void, std::string> turn_off() override { return record("off"); }
  std::expected<void, std::string> turn_on() override { return record("on"); }
  std::expected<void, std::string> hold_screen_saver() override { return record("hold"); }

  // Every call but available(), in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    // Hands back the calls so far and leaves the list empty, so each take sees only calls since
    // the last one.
    return std::exchange(calls_, {});
  }

 private:
  std::expected<void, std::string> record(std::string call) {
    std::lock_guard lock(mutex_);
    if (call != "available") calls_.push_back(std::move(call));
    return {};
  }

  bool available_;
  // Mutable so that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace testing_support
