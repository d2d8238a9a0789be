#pragma once
// The trend of a process's memory or descriptors over a long day: a slope robust to the jumps a
// web engine makes (a cache filled at once, a page's process replaced), and where it leads.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace screen_watch {

struct TrendPoint {
  double at_s;
  double value;
};

struct Trend {
  double level = 0;           // the median of the last quarter of the readings judged
  double slope_per_hour = 0;  // from the first quarter's median to the last's
  bool rising = false;        // each quarter's median above the one before, by more than a wobble
  double projected = 0;       // level, plus the slope over the horizon when rising
};

// Over the readings from `from_fraction` of the span on (the start fills caches by design), cut
// in four quarters of time. A leak rises steadily: each quarter's median above the one before
// (by a tenth of a percent of the level at least); a single jump (a page's process replaced by a
// larger one) or a wobble does not. Nothing with fewer than 8 readings a quarter.
inline std::optional<Trend> fit_trend(const std::vector<TrendPoint>& all, double from_fraction, double horizon_hours) {
  if (all.empty()) return std::nullopt;
  const double begin = all.front().at_s + from_fraction * (all.back().at_s - all.front().at_s);
  const double span = all.back().at_s - begin;
  if (span <= 0) return std::nullopt;
  std::vector<double> quarters[4];
  double mid[4] = {};
  for (const auto& p : all)
    if (p.at_s >= begin) quarters[std::min(3, static_cast<int>(4 * (p.at_s - begin) / span))].push_back(p.value);
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  double m[4] = {};
  for (int q = 0; q < 4; ++q) {
    if (quarters[q].size() < 8) return std::nullopt;
    m[q] = median(quarters[q]);
    mid[q] = begin + (q + 0.5) * span / 4;
  }
  Trend t;
  t.level = m[3];
  t.slope_per_hour = (m[3] - m[0]) / (mid[3] - mid[0]) * 3600;
  t.rising = true;
  for (int q = 1; q < 4; ++q) t.rising = t.rising && m[q] - m[q - 1] > 0.001 * t.level;
  t.projected = t.level + (t.rising ? std::max(0.0, t.slope_per_hour) * horizon_hours : 0);
  return t;
}

}  // namespace screen_watch
