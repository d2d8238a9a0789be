#pragma once
// The hosts the content proxy learns while running, each from one of two sources: the player's
// own content (the playlist's modules) or a page (a URL a slide hands to the bridge). Each
// source has room for kMax hosts. Past it a page's new host is refused, so pages can neither
// grow the set without end nor crowd out the content's hosts; a new content host takes the
// place of the oldest content host. Nothing a page names ever pushes a host out.
// Not thread-safe: DiscoveredHosts keeps it behind a mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/event_throttle.h"

namespace app {

enum class HostSource { content, page };

class LearnedHosts {
 public:
  static constexpr std::size_t kMax = 1000;  // per source
  using Clock = util::EventThrottle::Clock;
  enum class Outcome { added, held, refused };

  LearnedHosts() = default;
  // Learned from content.
  LearnedHosts(std::initializer_list<std::string> hosts);

  // held: the host is there already, from either source.
  Outcome insert(const std::string& host, HostSource source);

  // Counts one refusal at now. When a warning is due (the first refusal, then at most one a
  // minute), the number of refusals it stands for.
  std::optional<std::uint64_t> refusal_warning_due(Clock::time_point now);

  // Whether the content taught host (exactly as learned), alone or besides a page.
  bool from_content(std::string_view host) const;

  const std::set<std::string>& hosts() const { return hosts_; }
  auto begin() const { return hosts_.begin(); }
  auto end() const { return hosts_.end(); }
  std::size_t size() const { return hosts_.size(); }
  bool empty() const { return hosts_.empty(); }

 private:
  std::set<std::string> hosts_;
  std::deque<std::string> from_content_;  // oldest first
  std::size_t from_pages_ = 0;
  util::EventThrottle refusals_;
};

}  // namespace app
