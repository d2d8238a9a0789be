#include "shell/semaphore.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/run_task.h"

using testing_support::run_task;

namespace {

shell::Task<shell::Semaphore::Permit> take(shell::Semaphore& s) { co_return co_await s.acquire(); }

// Takes a permit once one is free, then reports.
shell::Task<void> take_and_flag(shell::Semaphore& s, std::atomic<bool>& got, std::optional<shell::Semaphore::Permit>& out) {
  out = co_await s.acquire();
  got = true;
}

}  // namespace

TEST(Semaphore, APermitIsGivenBackWhenDroppedAndAWaiterThenGetsIt) {
  shell::Runtime rt(2, 2);
  shell::Semaphore s(2);
  auto a = run_task(rt, take(s));
  auto b = run_task(rt, take(s));
  EXPECT_EQ(s.available(), 0u);

  std::atomic<bool> got{false};
  std::optional<shell::Semaphore::Permit> c;
  rt.spawn("waiter", take_and_flag(s, got, c));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);  // no permit to take yet

  a = {};  // moved-from and dropped permits give back exactly one
  for (int i = 0; i < 100 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(got);
  EXPECT_EQ(s.available(), 0u);
  c.reset();
  b = {};
  EXPECT_EQ(s.available(), 2u);
  rt.stop();
}

TEST(Semaphore, APermitMayOutliveItsSemaphore) {
  shell::Runtime rt(1, 1);
  std::optional<shell::Semaphore::Permit> kept;
  {
    shell::Semaphore s(1);
    kept = run_task(rt, take(s));
  }
  kept.reset();  // gives back to the shared state, which dies with it
  rt.stop();
}
