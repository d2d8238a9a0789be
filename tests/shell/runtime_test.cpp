#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "shell/app.h"
#include "shell/notify.h"
#include "shell/runtime.h"

using namespace std::chrono_literals;
using shell::Task;

namespace {

template <class T>
T run_task(shell::Runtime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  // Coroutine lambdas take what they use as parameters: captures die with the closure.
  rt.spawn("test", [](Task<T> t, std::promise<T>& p) -> Task<void> {
    try {
      p.set_value(co_await std::move(t));
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  }(std::move(task), p));
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

}  // namespace

TEST(Runtime, BlockingWorkResumesTheTaskWithItsResult) {
  shell::Runtime rt;
  auto id = run_task(rt, [](shell::Runtime& rt) -> Task<std::thread::id> {
    co_return co_await rt.blocking([] { return std::this_thread::get_id(); });
  }(rt));
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_THROW(run_task(rt, [](shell::Runtime& rt) -> Task<int> {
                 co_return co_await rt.blocking([]() -> int { throw std::runtime_error("x"); });
               }(rt)),
               std::runtime_error);
}

TEST(Runtime, BlockingWorkOwnsWhatItCaptures) {
  shell::Runtime rt;
  auto size = run_task(rt, [](shell::Runtime& rt, std::string text) -> Task<std::size_t> {
    auto job = [text = std::move(text)] { return text.size(); };
    co_return co_await rt.blocking(std::move(job));
  }(rt, std::string(100, 'x')));
  EXPECT_EQ(size, 100u);
}

// A suspended task holding the application (which owns the runtime) goes at stop(): left to
// the contexts' end, it would keep its own runtime alive for ever.
TEST(Runtime, StopDestroysSuspendedTasksAndWhatTheyHold) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto rt = std::make_shared<shell::Runtime>(1, 1);
  shell::App app(rt);
  std::atomic<bool> started = false;
  rt->spawn("sleeper", [](shell::App, std::shared_ptr<int>, std::atomic<bool>& started) -> Task<void> {
    started = true;
    co_await shell::sleep_for(1h);
  }(app, std::move(held), started));
  for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started);
  rt->stop();
  EXPECT_TRUE(watch.expired());
}

// The same for a task waiting on the blocking pool: its frames come back through the pool's
// queue into the task's own context after that context was already cleared.
TEST(Runtime, StopDestroysATaskQueuedOnTheBlockingPool) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto rt = std::make_shared<shell::Runtime>(1, 1);
  shell::App app(rt);
  std::atomic<bool> pool_busy = false;
  std::atomic<bool> started = false;
  // The pool's only thread is busy, so the task's job stays queued until stop().
  boost::asio::post(rt->blocking_executor(), [&pool_busy] {
    pool_busy = true;
    std::this_thread::sleep_for(200ms);
  });
  for (int i = 0; i < 1000 && !pool_busy; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(pool_busy);
  rt->spawn("waiter", [](shell::App app, std::shared_ptr<int>, std::atomic<bool>& started) -> Task<void> {
    started = true;
    auto job = [] { return 1; };
    co_await app.runtime().blocking(std::move(job));
  }(app, std::move(held), started));
  for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started);
  rt->stop();
  EXPECT_TRUE(watch.expired());
}

TEST(Notify, StoresOnePendingWakeUp) {
  shell::Runtime rt;
  shell::Notify n;
  n.notify_one();
  n.notify_one();  // merged with the first
  EXPECT_TRUE(run_task(rt, n.wait_for(5s)));
  EXPECT_FALSE(run_task(rt, n.wait_for(50ms)));
}

TEST(Notify, WakesAWaitingTask) {
  shell::Runtime rt;
  shell::Notify n;
  std::promise<bool> p;
  rt.spawn("w", [](shell::Notify& n, std::promise<bool>& p) -> Task<void> {
    p.set_value(co_await n.wait_for(10s));
  }(n, p));
  std::this_thread::sleep_for(50ms);
  n.notify_one();
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(WaitersNotifier, WakesOnlyCurrentWaiters) {
  shell::Runtime rt;
  shell::WaitersNotifier n;
  n.notify_waiters();  // nobody waits: nothing stored
  EXPECT_FALSE(run_task(rt, n.wait_for(50ms)));
  auto w = n.subscribe();
  n.notify_waiters();
  EXPECT_TRUE(run_task(rt, shell::WaitersNotifier::wait_for(w, 5s)));
}

// A wait still pending when its runtime goes is ended with it, not left to a pool that
// outlives the runtime.
TEST(WaitersNotifier, APendingWaitEndsWithItsRuntime) {
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  shell::WaitersNotifier n;
  {
    shell::Runtime rt(1, 1);
    auto wait = [](std::shared_ptr<shell::WaitersNotifier::Waiter> w, std::shared_ptr<int>) -> shell::Task<void> {
      co_await shell::WaitersNotifier::wait_for(std::move(w), std::chrono::hours(1));
    };
    rt.spawn("pending wait", wait(n.subscribe(), std::move(sentinel)));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(watch.expired());
  n.notify_waiters();  // nothing left to wake
}

struct Counter {
  explicit Counter(int v) : value(v) {}
  int value;
};

TEST(StateRegistry, RegistersOnceAndLooksUpByType) {
  shell::App app;
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage<Counter>(1));
  EXPECT_FALSE(app.manage<Counter>(2));
  EXPECT_EQ(app.state<Counter>().value, 1);
  shell::App copy = app;
  EXPECT_EQ(&copy.state<Counter>(), &app.state<Counter>());
}
