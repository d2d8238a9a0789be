/*
 * Keeps refusal warnings for one window from flooding the log. The first refusal is written with
 * its cause. Later ones are counted and written as one line with the latest cause. That line comes
 * inline when the period has passed, or else from a flush that the caller schedules.
 */
#include "shell/refused_calls.h"

#include "logging/log.h"

namespace shell {

RefusedCallLog::RefusedCallLog(std::string_view target, std::string_view window, Clock::duration period)
    : target_(target), window_(window), period_(period) {}

std::optional<RefusedCallLog::Clock::time_point> RefusedCallLog::refused(std::string_view cause, Clock::time_point now) {
  if (!first_written_) {
    first_written_ = true;
    last_line_ = now;
    logging::get(target_)->warn("page call in window {} refused: {}", window_, cause);
    return std::nullopt;
  }
  ++held_;
  last_cause_ = cause;
  if (now - last_line_ >= period_) {
    flush(now);
    return std::nullopt;
  }
  // Only the first held refusal of a run returns a due time, so the caller arms one timer per run.
  if (held_ == 1) return last_line_ + period_;
  return std::nullopt;
}

void RefusedCallLog::flush(Clock::time_point now) {
  // The timer's flush finds nothing when an inline flush already wrote the count.
  if (held_ == 0) return;
  logging::get(target_)->warn("{} more page calls in window {} refused; the last: {}", held_, window_, last_cause_);
  held_ = 0;
  last_line_ = now;
}

}  // namespace shell
