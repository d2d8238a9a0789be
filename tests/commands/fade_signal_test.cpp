// The player page's end-of-fade signal reaches the page bridge's wait for that page.

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "commands/playback_commands.h"
#include "server/waiters.h"

namespace {

using namespace std::chrono_literals;

shell::Task<void> fade_wait(server::LocalServerState& state, std::shared_ptr<std::promise<void>> announced,
                            std::shared_ptr<std::promise<bool>> faded) {
  std::function<void()> announce = [announced] { announced->set_value(); };
  bool woke = co_await server::wait_for_fade(state, 7, std::move(announce), 20s);
  faded->set_value(woke);
}

TEST(FadeSignal, EndsThePageBridgesWaitForThatPage) {
  auto runtime = std::make_shared<shell::Runtime>(2, 1);
  shell::App app(runtime);
  auto& state = app.manage_once<server::LocalServerState>(app, "/nonexistent");
  auto announced = std::make_shared<std::promise<void>>();
  auto faded = std::make_shared<std::promise<bool>>();
  auto done = faded->get_future();
  runtime->spawn("fade wait", fade_wait(state, announced, faded));
  announced->get_future().get();
  commands::signal_fade_complete(app, 8);  // another page
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  commands::signal_fade_complete(app, 7);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  runtime->stop();
}

TEST(FadeSignal, WithoutTheLocalServerNothingWaits) {
  shell::App app;
  commands::signal_fade_complete(app, 7);
}

}  // namespace
