#pragma once
// What a host's fetches of one file cost the cache: a fetch that ended short while the player
// ended (an end between its start and its last write, plus a few seconds for the pieces under way)
// died with the player's copy, so fetching the file again after it is no waste. Everything else
// counts: a second whole fetch, a fill stopped unread and fetched again, ranges read again.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/paced_host.h"

namespace screen_watch {

using Fetch = testing_support::PacedHost::Fetch;
using FetchClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kFetchEndSlack{3};

inline bool cut_by_player_end(const Fetch& f, const std::vector<FetchClock::time_point>& ends) {
  return !f.complete && std::any_of(ends.begin(), ends.end(), [&](FetchClock::time_point e) {
           return e >= f.start && e <= f.last_write + kFetchEndSlack;
         });
}

inline std::size_t counted_bytes(const std::vector<Fetch>& fetches, const std::vector<FetchClock::time_point>& ends) {
  std::size_t n = 0;
  for (const Fetch& f : fetches)
    if (!cut_by_player_end(f, ends)) n += f.bytes;
  return n;
}

// One line a fetch, times in seconds since since, then the player's ends.
inline std::string fetch_log(const std::vector<Fetch>& fetches, const std::vector<FetchClock::time_point>& ends,
                             FetchClock::time_point since) {
  const auto s = [&](FetchClock::time_point t) { return std::chrono::duration<double>(t - since).count(); };
  std::string out;
  for (const Fetch& f : fetches)
    out += fmt::format("    range \"{}\": {} bytes, {:.1f} s to {:.1f} s, {}\n", f.range.empty() ? "whole" : f.range,
                       f.bytes, s(f.start), s(f.last_write),
                       f.complete                     ? "complete"
                       : cut_by_player_end(f, ends) ? "ended short by a player end (not counted)"
                                                      : "ended short");
  out += "    player ended at:";
  if (ends.empty()) out += " never";
  for (auto e : ends) out += fmt::format(" {:.1f} s", s(e));
  return out + "\n";
}

}  // namespace screen_watch
