// The trend of a long day's memory readings.

#include "e2e/resource_trend.h"

#include <cmath>

#include <gtest/gtest.h>

namespace screen_watch {
namespace {

// An hour of readings every 5 s: base + per_hour growth, a wobble, and a step at step_at_s.
std::vector<TrendPoint> hour(double base, double per_hour, double wobble, double step_at_s = -1, double step = 0) {
  std::vector<TrendPoint> out;
  for (int i = 0; i < 720; ++i) {
    const double t = i * 5.0;
    double v = base + per_hour * t / 3600 + wobble * std::sin(i * 1.7) * ((i % 7) - 3) / 3;
    if (step_at_s >= 0 && t >= step_at_s) v += step;
    out.push_back({t, v});
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<TrendPoint> points;
  bool passes_bound;  // of 700 within a week
};

class Trends : public testing::TestWithParam<Case> {};

TEST_P(Trends, ProjectAWeek) {
  const auto t = fit_trend(GetParam().points, 1.0 / 3, 24 * 7);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->projected > 700, GetParam().passes_bound)
      << "slope " << t->slope_per_hour << " level " << t->level << " projected " << t->projected;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trends,
    testing::Values(Case{"flat", hour(300, 0, 0), false}, Case{"flat_and_noisy", hour(300, 0, 40), false},
                    // A cache filled in the first third, then flat.
                    Case{"filled_early", hour(200, 0, 10, 600, 250), false},
                    // One jump late (a page's process replaced by a larger one): not a trend.
                    Case{"one_late_jump", hour(300, 0, 10, 3300, 80), false},
                    Case{"slow_leak", hour(300, 3, 10), true}, Case{"fast_leak", hour(300, 50, 40), true},
                    Case{"slow_growth_within_a_week", hour(300, 1.5, 10), false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Trends, TooFewReadingsJudgeNothing) {
  EXPECT_FALSE(fit_trend({}, 1.0 / 3, 168));
  EXPECT_FALSE(fit_trend({{0, 1}, {10, 2}, {20, 3}}, 1.0 / 3, 168));
}

}  // namespace
}  // namespace screen_watch
