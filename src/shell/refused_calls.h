#pragma once
// The log of page calls that a window refuses (a slide frame calling the player's handler): the
// first refusal is written in full, the ones after it only as a count, at most once a period (a
// minute), so a frame that calls in a loop cannot rotate the log files away.
// Not thread-safe: one window's calls arrive on the main thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

class RefusedCallLog {
 public:
  using Clock = std::chrono::steady_clock;

  RefusedCallLog(std::string_view target, std::string_view window, Clock::duration period = std::chrono::minutes(1));

  // Notes one refusal at now and writes what is due. Returns the time at which flush() should
  // write the count of refusals held back from now on, once for each run of them.
  std::optional<Clock::time_point> refused(std::string_view cause, Clock::time_point now);
  // Writes the count held back, if any.
  void flush(Clock::time_point now);

 private:
  std::string target_;
  std::string window_;
  Clock::duration period_;
  bool first_written_ = false;
  Clock::time_point last_line_{};
  std::uint64_t held_ = 0;
  std::string last_cause_;
};

}  // namespace shell
