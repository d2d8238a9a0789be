/*
 * Keeps the learned hosts and their per-source bookkeeping in step. hosts_ holds every host,
 * from_content_ lists the content's hosts oldest first so the oldest can be evicted, and
 * from_pages_ is only a count that never goes down.
 */
#include "app/learned_hosts.h"

#include <algorithm>

namespace app {

LearnedHosts::LearnedHosts(std::initializer_list<std::string> hosts) {
  for (const auto& h : hosts) insert(h, HostSource::content);
}

LearnedHosts::Outcome LearnedHosts::insert(const std::string& host, HostSource source) {
  if (hosts_.contains(host)) {
    // A page may have named a host first; the content naming it too makes it the content's.
    if (source == HostSource::content && !from_content(host)) from_content_.push_back(host);
    return Outcome::held;
  }
  if (source == HostSource::page) {
    if (from_pages_ >= kMax) return Outcome::refused;
    ++from_pages_;
  } else {
    // When the content side is full, its oldest host also leaves hosts_, even if a page named that
    // host too.
    if (from_content_.size() >= kMax) {
      hosts_.erase(from_content_.front());
      from_content_.pop_front();
    }
    from_content_.push_back(host);
  }
  hosts_.insert(host);
  return Outcome::added;
}

bool LearnedHosts::from_content(std::string_view host) const {
  return std::find(from_content_.begin(), from_content_.end(), host) != from_content_.end();
}

std::optional<std::uint64_t> LearnedHosts::refusal_warning_due(Clock::time_point now) {
  return refusals_.note(now);
}

}  // namespace app
