// The ready and fade hand-shakes: only waits registered at the moment of a signal wake, entries
// live as specified, and every wait ends by its limit at the latest.

#include "server/waiters.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kShort = 300ms;   // a wait that is expected to run out
constexpr auto kLong = 20s;      // a wait that is expected to be woken

class Waiters : public testing::Test {
 protected:
  ~Waiters() override { runtime->stop(); }

  struct FadeWait {
    std::future<void> announced;
    std::future<bool> faded;
  };

  // Starts a fade wait on the runtime; announced is ready once it is registered.
  FadeWait start_fade_wait(std::int64_t id, std::chrono::steady_clock::duration limit) {
    auto announced = std::make_shared<std::promise<void>>();
    auto faded = std::make_shared<std::promise<bool>>();
    FadeWait w{announced->get_future(), faded->get_future()};
    runtime->spawn("fade wait", run_fade(state, id, limit, announced, faded));
    return w;
  }

  static shell::Task<void> run_fade(server::LocalServerState& state, std::int64_t id,
                                    std::chrono::steady_clock::duration limit,
                                    std::shared_ptr<std::promise<void>> announced,
                                    std::shared_ptr<std::promise<bool>> faded) {
    std::function<void()> announce = [announced] { announced->set_value(); };
    bool woke = co_await server::wait_for_fade(state, id, std::move(announce), limit);
    faded->set_value(woke);
  }

  static shell::Task<void> run_ready(std::shared_ptr<shell::WaitersNotifier::Waiter> waiter,
                                     std::chrono::steady_clock::duration limit, std::shared_ptr<std::promise<bool>> woke) {
    woke->set_value(co_await shell::WaitersNotifier::wait_for(std::move(waiter), limit));
  }

  std::size_t fade_entries() {
    std::lock_guard lock(state.fade_waiters.mutex);
    return state.fade_waiters.entries.size();
  }

  std::shared_ptr<shell::Runtime> runtime = std::make_shared<shell::Runtime>(2, 1);
  shell::App app{runtime};
  server::LocalServerState state{app, "/nonexistent"};
};

TEST_F(Waiters, FadeSignalWithoutAnEntryIsDroppedAndCreatesNone) {
  server::notify_fade_complete(state, 7);
  EXPECT_EQ(fade_entries(), 0u);
  FadeWait w = start_fade_wait(7, kShort);
  EXPECT_FALSE(w.faded.get());  // the earlier signal is not seen: it waits its whole limit
  EXPECT_EQ(fade_entries(), 0u);
}

TEST_F(Waiters, FadeSignalDuringTheWaitEndsItAndRemovesTheEntry) {
  FadeWait w = start_fade_wait(7, kLong);
  w.announced.get();
  EXPECT_EQ(fade_entries(), 1u);
  server::notify_fade_complete(state, 8);  // another page's signal
  server::notify_fade_complete(state, 7);
  ASSERT_EQ(w.faded.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(w.faded.get());
  EXPECT_EQ(fade_entries(), 0u);
  server::notify_fade_complete(state, 7);  // after the wait: nothing to wake, nothing created
  EXPECT_EQ(fade_entries(), 0u);
}

TEST_F(Waiters, OverlappingFadeWaitsShareOneSignal) {
  FadeWait a = start_fade_wait(3, kLong);
  FadeWait b = start_fade_wait(3, kLong);
  a.announced.get();
  b.announced.get();
  EXPECT_EQ(fade_entries(), 1u);
  server::notify_fade_complete(state, 3);
  EXPECT_TRUE(a.faded.get());
  EXPECT_TRUE(b.faded.get());
  EXPECT_EQ(fade_entries(), 0u);
}

TEST_F(Waiters, TheFirstFadeWaitToEndTakesTheSharedEntryWithIt) {
  FadeWait quick = start_fade_wait(4, kShort);
  quick.announced.get();
  FadeWait slow = start_fade_wait(4, 2s);
  slow.announced.get();
  EXPECT_FALSE(quick.faded.get());
  EXPECT_EQ(fade_entries(), 0u);
  server::notify_fade_complete(state, 4);  // the entry is gone: the slower wait runs out
  EXPECT_FALSE(slow.faded.get());
}

TEST_F(Waiters, AnAbandonedFadeEntryIsTakenOverByTheNextWait) {
  auto left = server::fade_waiter(state, 9);  // a wait whose request was dropped
  EXPECT_EQ(fade_entries(), 1u);
  FadeWait w = start_fade_wait(9, kLong);
  w.announced.get();
  server::notify_fade_complete(state, 9);
  EXPECT_TRUE(w.faded.get());
  EXPECT_EQ(fade_entries(), 0u);
}

TEST_F(Waiters, ReadyEntriesAreOnePerPageAndStay) {
  auto first = server::ready_waiter(state, 1);
  EXPECT_EQ(server::ready_waiter(state, 1), first);
  for (std::int64_t id = 2; id <= 50; ++id) (void)server::ready_waiter(state, id);
  std::lock_guard lock(state.ready_waiters.mutex);
  EXPECT_EQ(state.ready_waiters.entries.size(), 50u);
}

// Ids come from outside: the table stays bounded, and what goes first is what nobody holds or
// waits on, so a pre-render's wait is still woken.
TEST_F(Waiters, ReadyEntriesAreBoundedAndThoseInUseStay) {
  auto held = server::ready_waiter(state, 1);
  auto woke = std::make_shared<std::promise<bool>>();
  auto result = woke->get_future();
  runtime->spawn("ready wait", run_ready(server::ready_waiter(state, 2)->subscribe(), kLong, woke));
  for (std::int64_t id = 3; id < 3 + 5 * static_cast<std::int64_t>(server::kReadyEntries); ++id)
    server::ready_waiter(state, id)->notify_waiters();
  {
    std::lock_guard lock(state.ready_waiters.mutex);
    EXPECT_LE(state.ready_waiters.entries.size(), server::kReadyEntries);
  }
  EXPECT_EQ(server::ready_waiter(state, 1), held);
  server::ready_waiter(state, 2)->notify_waiters();
  EXPECT_TRUE(result.get());
}

TEST_F(Waiters, ReadySignalWakesOnlyARegisteredWait) {
  // Registered before the signal: woken at once.
  auto woke = std::make_shared<std::promise<bool>>();
  auto result = woke->get_future();
  auto waiter = server::ready_waiter(state, 5)->subscribe();
  runtime->spawn("ready wait", run_ready(waiter, kLong, woke));
  server::ready_waiter(state, 5)->notify_waiters();
  EXPECT_TRUE(result.get());

  // A signal with nobody registered is lost: a later wait runs out.
  server::ready_waiter(state, 6)->notify_waiters();
  auto late = std::make_shared<std::promise<bool>>();
  auto late_result = late->get_future();
  runtime->spawn("late ready wait", run_ready(server::ready_waiter(state, 6)->subscribe(), kShort, late));
  EXPECT_FALSE(late_result.get());
}

}  // namespace
