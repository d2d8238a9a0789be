#include "shell/window_watchdog.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/eventually.h"

using namespace std::chrono_literals;

namespace {

// Beats and checks at given seconds: when (if ever) the judge calls the loop silent.
TEST(BeatJudge, SilenceCountsOnlyWhileTheChecksComeOnTime) {
  struct Event {
    int at_s;
    bool beat;  // otherwise a check
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    int fires_at_s;  // the first check that fires; -1: none
  };
  auto checks = [](int from, int to) {
    std::vector<Event> out;
    for (int s = from; s <= to; ++s) out.push_back({s, false});
    return out;
  };
  auto join = [](std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"a loop that never runs", checks(1, 40), 30},
      {"beats keep it quiet", [] {
         std::vector<Event> out;
         for (int s = 1; s <= 80; ++s) out.insert(out.end(), {{s, true}, {s, false}});
         return out;
       }(), -1},
      {"silent after its last beat", join(join(checks(1, 9), {{10, true}}), checks(10, 45)), 40},
      // Stopped as a whole (or asleep) from 5 s to 65 s: the wait starts again at 65 s.
      {"a late check starts the wait again", join(checks(1, 5), checks(65, 100)), 95},
      {"a check a little late changes nothing", join(checks(1, 10), checks(14, 40)), 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::BeatJudge judge({}, 0s);
    int fired = -1;
    for (const auto& e : c.events) {
      if (e.beat) {
        judge.beat(std::chrono::seconds(e.at_s));
      } else if (judge.check(std::chrono::seconds(e.at_s))) {
        fired = e.at_s;
        break;
      }
    }
    EXPECT_EQ(fired, c.fires_at_s);
  }
}

// The beat runs on the default main context and the checks on a thread of their own.
TEST(WindowWatchdog, FiresOnceWhenTheMainLoopStopsAndNotWhileItRuns) {
  std::atomic<int> fired{0};
  shell::WatchdogTiming timing;
  timing.limit = 400ms;
  timing.beat = 20ms;
  timing.check = 20ms;
  {
    shell::WindowWatchdog watchdog([&] { ++fired; }, timing);
    // The loop runs for longer than the limit.
    const auto until = std::chrono::steady_clock::now() + 1200ms;
    while (std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(nullptr, false);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(fired.load(), 0);
    EXPECT_LT(watchdog.since_beat(), 300ms);
    EXPECT_FALSE(watchdog.first_screen_shown());
    watchdog.note_first_screen();
    EXPECT_TRUE(watchdog.first_screen_shown());
    // Then it stops.
    EXPECT_TRUE(testing_support::eventually([&] { return fired.load() > 0; }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_GE(watchdog.since_beat(), 400ms);
  }
  // The beat went with it.
  while (g_main_context_iteration(nullptr, false)) {
  }
}

TEST(WindowWatchdog, ADisarmedWatchdogStaysQuiet) {
  std::atomic<int> fired{0};
  shell::WatchdogTiming timing;
  timing.limit = 100ms;
  timing.beat = 20ms;
  timing.check = 10ms;
  shell::WindowWatchdog watchdog([&] { ++fired; }, timing);
  watchdog.disarm();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
