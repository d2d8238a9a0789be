#include "shell/window_watchdog.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <glib.h>
#include <unistd.h>
#include <csignal>
#include <gtest/gtest.h>

#include "support/eventually.h"

using namespace std::chrono_literals;

namespace {

// Beats and checks at given seconds: when (if ever) the judge calls the loop silent.
TEST(BeatJudge, SilenceCountsOnlyWhileTheChecksComeOnTime) {
  enum Kind { kCheck, kBeat, kContinued };
  struct Event {
    int at_s;
    Kind kind = kCheck;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    int fires_at_s;  // the first check that fires; -1: none
  };
  auto checks = [](int from, int to) {
    std::vector<Event> out;
    for (int s = from; s <= to; ++s) out.push_back({s});
    return out;
  };
  auto join = [](std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      // The limit is reached at 30 s; the second check that finds it fires.
      {"a loop that never runs", checks(1, 40), 31},
      {"beats keep it quiet", [] {
         std::vector<Event> out;
         for (int s = 1; s <= 80; ++s) out.insert(out.end(), {{s, kBeat}, {s}});
         return out;
       }(), -1},
      {"silent after its last beat", join(join(checks(1, 9), {{10, kBeat}}), checks(10, 45)), 41},
      // Stopped as a whole (or asleep) from 5 s to 65 s: the wait starts again at 65 s.
      {"a late check starts the wait again", join(checks(1, 5), checks(65, 100)), 96},
      {"a check a little late changes nothing", join(checks(1, 10), checks(14, 40)), 31},
      // Continued after a stop that the checks did not see (they ran on): the wait starts again.
      {"a continue starts the wait again", join(join(checks(1, 29), {{29, kContinued}}), checks(30, 70)), 60},
      {"a continue just before the verdict", join(join(checks(1, 30), {{30, kContinued}}), checks(31, 70)), 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::BeatJudge judge({}, 0s);
    int fired = -1;
    for (const auto& e : c.events) {
      if (e.kind == kBeat) {
        judge.beat(std::chrono::seconds(e.at_s));
      } else if (e.kind == kContinued) {
        judge.restart_wait(std::chrono::seconds(e.at_s));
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

// A process continued after a stop (SIGCONT) starts the wait again, whatever its checks saw.
TEST(WindowWatchdog, AContinueStartsTheWaitAgain) {
  std::atomic<int> fired{0};
  shell::WatchdogTiming timing;
  timing.limit = 400ms;
  timing.beat = 20ms;
  timing.check = 20ms;
  shell::WindowWatchdog watchdog([&] { ++fired; }, timing);
  // The main loop never runs; only the continues hold the verdict off.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(::kill(::getpid(), SIGCONT), 0);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(fired.load(), 0);
  EXPECT_TRUE(testing_support::eventually([&] { return fired.load() > 0; }, 5s));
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
