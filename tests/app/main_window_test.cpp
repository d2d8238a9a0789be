/*
 * Tests the main-window rules against a fake window manager started through the test window shell.
 * Closing only "main" sets an exit code, a later launch raises and focuses main while ignoring
 * errors, and the start-up sequence pauses and then briefly keeps the window on top. Each test
 * builds its own Fixture, so no window state carries between tests.
 */
#include <future>

#include <gtest/gtest.h>

#include "app/main_window.h"
#include "shell/fake_windows.h"
#include "support/window_shell.h"

using namespace std::chrono_literals;

namespace {

// The constructor starts the shell, so the fake "main" window that main() returns exists before
// any test body runs. windows keeps its fake type so tests can close windows as the user and
// inject failures.
struct Fixture {
  std::shared_ptr<shell::Runtime> runtime = std::make_shared<shell::Runtime>(1, 1);
  shell::App app{runtime};
  std::shared_ptr<shell::FakeWindowManager> windows = std::make_shared<shell::FakeWindowManager>();
  Fixture() { EXPECT_TRUE(testing_support::start_window_shell(app, windows)); }
  std::shared_ptr<shell::FakeWindow> main() { return windows->fake("main"); }
};

}  // namespace

TEST(MainWindow, ClosingMainEndsTheProgramOtherWindowsDoNot) {
  Fixture f;
  shell::WindowSettings overlay;
  overlay.label = "external";
  ASSERT_TRUE(f.windows->create(overlay));
  shell::WindowSettings render;
  render.label = "render-42";
  ASSERT_TRUE(f.windows->create(render));
  f.windows->user_close("external");
  // Closing a render window from code, like the user closing "external" above, leaves exit_code
  // unset. Only closing main below produces 0.
  ASSERT_TRUE(f.windows->get("render-42")->close());
  EXPECT_EQ(f.windows->exit_code(), std::nullopt);
  f.windows->user_close("main");
  EXPECT_EQ(f.windows->exit_code(), 0);
}

TEST(MainWindow, SecondLaunchBringsMainToTheFront) {
  Fixture f;
  f.main()->set_minimized(true);
  app::bring_main_to_front(f.app);
  EXPECT_FALSE(f.main()->state().minimized);
  EXPECT_TRUE(f.main()->state().focused);
  // Errors of either step are ignored.
  f.main()->set_minimized(true);
  // Even with unminimize failing, the last recorded call is still set_focus(), so the focus step
  // runs after the failed step.
  f.main()->fail("unminimize", "refused");
  app::bring_main_to_front(f.app);
  EXPECT_EQ(f.main()->state().calls.back(), "set_focus()");
  f.windows->user_close("main");
  app::bring_main_to_front(f.app);  // no "main": nothing happens
}

TEST(MainWindow, StartupSequence) {
  Fixture f;
  std::vector<std::string> steps;
  auto window = f.main();
  window->fail("set_focus", "refused");  // ignored
  // Records each pause with what the window had been asked until then.
  shell::SleepFn sleep = [&](std::chrono::steady_clock::duration d) -> shell::Task<void> {
    steps.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    auto calls = window->state().calls;
    steps.insert(steps.end(), calls.begin(), calls.end());
    co_return;
  };
  std::promise<void> done;
  // The wrapper coroutine fulfils the promise once the sequence has finished on the runtime, so
  // the test thread waits with a 5 s bound instead of hanging.
  f.runtime->spawn("seq", [](shell::Task<void> t, std::promise<void>& p) -> shell::Task<void> {
    co_await std::move(t);
    p.set_value();
  }(app::startup_window_sequence(*f.runtime, window, sleep), done));
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(steps, (std::vector<std::string>{"sleep 500", "sleep 2000", "unminimize()", "set_always_on_top(true)",
                                              "set_focus()"}));
  EXPECT_EQ(window->state().calls.back(), "set_always_on_top(false)");
  EXPECT_FALSE(window->state().always_on_top);
}
