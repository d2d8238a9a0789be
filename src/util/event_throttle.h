#pragma once
// Counts events and says when one line about them is due: the first event, then at most one
// line per interval, each standing for the events counted since the last. Not thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace util {

class EventThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventThrottle(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}

  // Counts one event at now; when a line is due, the number of events it stands for.
  std::optional<std::uint64_t> note(Clock::time_point now) {
    ++pending_;
    if (last_line_ && now - *last_line_ < interval_) return std::nullopt;
    last_line_ = now;
    return std::exchange(pending_, 0);
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t pending_ = 0;
};

}  // namespace util
