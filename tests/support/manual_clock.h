#pragma once
// A wall clock that stands still until the test moves it.

#include <atomic>
#include <chrono>
#include <memory>

#include "util/local_time.h"

namespace testing_support {

class ManualClock {
 public:
  explicit ManualClock(util::SysTime start = {}) : now_(std::make_shared<std::atomic<util::SysTime>>(start)) {}
  util::Clock fn() const {
    return [now = now_] { return now->load(); };
  }
  util::SysTime now() const { return now_->load(); }
  void set(util::SysTime t) { now_->store(t); }
  void advance(std::chrono::nanoseconds d) { now_->store(now_->load() + std::chrono::duration_cast<util::SysTime::duration>(d)); }

 private:
  std::shared_ptr<std::atomic<util::SysTime>> now_;
};

}  // namespace testing_support
