#pragma once
// A few rows of the X screen read several times a second on a thread of its own, beside the
// watcher's look a second: each sample's rows are read while the server draws nothing else, so a
// sample is one frame.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "frame_judge.h"

namespace screen_watch {

class FrameSampler {
 public:
  // Rows at `heights` (fractions of the screen's height), `points` across each between a tenth
  // and nine tenths of its width, every `period`. Samples nothing when the display cannot be opened.
  FrameSampler(std::vector<double> heights, int points, std::chrono::milliseconds period);
  ~FrameSampler();
  FrameSampler(const FrameSampler&) = delete;
  FrameSampler& operator=(const FrameSampler&) = delete;

  // The samples since the last take, oldest first.
  std::vector<FrameSample> take();
  std::size_t samples() const { return count_; }
  // Samples a second since the start.
  double rate_hz() const;

 private:
  void run(std::vector<double> heights, int points, std::chrono::milliseconds period);

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  FrameClock::time_point began_ = FrameClock::now();
  std::mutex mutex_;
  std::vector<FrameSample> pending_;
  std::thread thread_;
};

}  // namespace screen_watch
