/*
 * Checks how the main window is placed on a monitor from an optional setting string, how an
 * explicit monitor index is applied, and how the switch action cycles the active monitor kept in
 * app state. Each Fixture gives a fake window manager a monitor list and registers it and an
 * ActiveMonitor in the App. It then creates an undecorated, non-resizable 1920x1080 "main" window,
 * so any decorations or resizing seen later came from placement. Failures are injected per call
 * name and for the monitor query, and captured log text is checked for info and warning lines.
 */
#include <limits>

#include <gtest/gtest.h>

#include "app/managed_state.h"
#include "app/monitors.h"
#include "shell/fake_windows.h"
#include "support/log_capture.h"

using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;

namespace {

const Monitor kLeft{"left", {0, 0}, {1920, 1080}, 1.0};
const Monitor kRight{"right", {1920, 0}, {2560, 1440}, 1.0};
// kThird lies left of the origin at x = -1280, so negative monitor coordinates must pass through
// placement unchanged.
const Monitor kThird{"third", {-1280, 0}, {1280, 1024}, 1.0};

struct Fixture {
  std::shared_ptr<shell::FakeWindowManager> windows = std::make_shared<shell::FakeWindowManager>();
  shell::App app;
  std::shared_ptr<shell::FakeWindow> main;

  explicit Fixture(std::vector<Monitor> monitors) {
    windows->set_monitors(std::move(monitors));
    app.manage<shell::WindowsState>(windows);
    app.manage<app::ActiveMonitor>();
    shell::WindowSettings s;
    s.label = "main";
    s.size = {1920, 1080};
    s.decorations = false;
    s.resizable = false;
    (void)windows->create(s);
    main = windows->fake("main");
  }
};

}  // namespace

// In the worked rectangle row "1, 10, 20, 800, 600", monitor 1's corner (1920, 0) plus the offset
// (10, 20) gives the window position (1930, 20), and the window is 800x600 and not fullscreen.
TEST(Placement, Table) {
  struct Case {
    std::vector<Monitor> monitors;
    std::optional<std::string> setting;
    std::size_t index;
    bool fullscreen;
    PhysicalPosition position;
    PhysicalSize size;
    const char* log;  // a line that must be there ("" for none expected)
  } cases[] = {
      // The second monitor by default when there are two.
      {{kLeft, kRight}, std::nullopt, 1, true, {1920, 0}, {2560, 1440}, "window moved to monitor 1 (2560x1440 @ 1920,0)"},
      {{kLeft}, std::nullopt, 0, true, {0, 0}, {1920, 1080}, "window moved to monitor 0"},
      // An index is clamped to the last monitor.
      {{kLeft}, "3", 0, true, {0, 0}, {1920, 1080}, ""},
      {{kLeft, kRight, kThird}, " 2 ", 2, true, {-1280, 0}, {1280, 1024}, ""},
      {{kLeft, kRight}, "+0", 0, true, {0, 0}, {1920, 1080}, ""},
      // A rectangle: pieces trimmed, offset from the monitor's corner, windowed.
      {{kLeft, kRight}, "1, 10, 20, 800, 600", 1, false, {1930, 20}, {800, 600}, "window placed at monitor 1 rect 800x600+10+20"},
      {{kLeft, kRight}, "0,-5,+7,1,1", 0, false, {-5, 7}, {1, 1}, ""},
      // Sizes of 0 become 1.
      {{kLeft}, "0,0,0,0,0", 0, false, {0, 0}, {1, 1}, ""},
      // Unparsable numbers fall back silently, a wrong piece count with a warning.
      {{kLeft, kRight}, "", 1, true, {1920, 0}, {2560, 1440}, ""},
      {{kLeft, kRight}, "a", 1, true, {1920, 0}, {2560, 1440}, ""},
      {{kLeft, kRight}, "-1", 1, true, {1920, 0}, {2560, 1440}, ""},
      {{kLeft, kRight}, "1,10,x,800,600", 1, true, {1920, 0}, {2560, 1440}, ""},
      {{kLeft, kRight}, "1,10,20,800,-600", 1, true, {1920, 0}, {2560, 1440}, ""},
      {{kLeft, kRight}, "0,+-1,0,10,10", 1, true, {1920, 0}, {2560, 1440}, ""},
      {{kLeft, kRight}, "1,0,0,1920", 1, true, {1920, 0}, {2560, 1440},
       R"(SCREEN_SETTINGS="1,0,0,1920" not in 'n' or 'n,x,y,w,h' form)"},
      {{kLeft, kRight}, "\xff,1", 1, true, {1920, 0}, {2560, 1440}, ""},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<unset>"));
    testing_support::LogCapture log;
    Fixture f(c.monitors);
    auto index = app::place_window(*f.main, c.setting);
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(*index, c.index);
    auto s = f.main->state();
    EXPECT_EQ(s.fullscreen, c.fullscreen);
    EXPECT_EQ(s.position, c.position);
    EXPECT_EQ(s.size, c.size);
    // A windowed placement switches decorations and resizing back on, which the fixture had
    // switched off.
    if (!c.fullscreen) {
      EXPECT_TRUE(s.decorations);
      EXPECT_TRUE(s.resizable);
    }
    std::string text = log.text();
    // An empty string is found at position 0, so rows with "" only test the warning rule below.
    EXPECT_NE(text.find(c.log), std::string::npos) << text;
    bool warned = text.find("[WARN]") != std::string::npos;
    // A warning is expected exactly when the row's required line is the SCREEN_SETTINGS form
    // message. Every other fallback stays silent.
    EXPECT_EQ(warned, std::string_view(c.log).starts_with("SCREEN_SETTINGS")) << text;
  }
}

// The variable is removed again afterwards, so the second call shows that an unset environment
// gives the two-monitor default, index 1.
TEST(Placement, ReadsTheEnvironment) {
  Fixture f({kLeft, kRight});
  setenv("SCREEN_SETTINGS", "0", 1);
  EXPECT_EQ(app::place_window_at_startup(*f.main), 0u);
  unsetenv("SCREEN_SETTINGS");
  EXPECT_EQ(app::place_window_at_startup(*f.main), 1u);
}

TEST(Placement, Errors) {
  {
    testing_support::LogCapture log;
    Fixture f({});
    EXPECT_EQ(app::place_window(*f.main, "1"), 0u);
    // The one recorded call is the monitor query itself. With an empty monitor list no move or
    // resize follows, yet the result is index 0 and not an error.
    EXPECT_TRUE(f.main->state().calls.size() == 1) << "the window is left alone";
    EXPECT_NE(log.text().find("no monitors reported; leaving window where it is"), std::string::npos);
  }
  Fixture f({kLeft, kRight});
  f.windows->fail_monitor_query("no display");
  // A failing monitor query returns its message as the error instead of falling back to a default.
  EXPECT_EQ(app::place_window(*f.main, std::nullopt), std::unexpected(std::string("no display")));
  // An empty message switches the injected query failure off again.
  f.windows->fail_monitor_query("");

  // Position and size errors end the placement; fullscreen and frame errors do not.
  f.main->fail("set_fullscreen", "refused");
  f.main->fail("set_decorations", "refused");
  // Failing fullscreen and decoration calls still yield the parsed index 0 for a rectangle and the
  // default 1 when unset.
  EXPECT_EQ(app::place_window(*f.main, "0,1,1,10,10"), 0u);
  EXPECT_EQ(app::place_window(*f.main, std::nullopt), 1u);
  f.main->fail("set_size", "too big");
  EXPECT_EQ(app::place_window(*f.main, std::nullopt), std::unexpected(std::string("too big")));
  // A set_size failure ends both the windowed and the fullscreen path with its own message.
  EXPECT_EQ(app::place_window(*f.main, "0,1,1,10,10"), std::unexpected(std::string("too big")));
  // set_size is still failing here, yet the error is "off screen", which shows that the position
  // is set before the size.
  f.main->fail("set_position", "off screen");
  EXPECT_EQ(app::place_window(*f.main, std::nullopt), std::unexpected(std::string("off screen")));
}

TEST(Placement, ArithmeticSaturates) {
  const Monitor far{"far", {std::numeric_limits<std::int32_t>::max() - 5, std::numeric_limits<std::int32_t>::min() + 5},
                    {100, 100}, 1.0};
  Fixture f({far});
  // The offset (2147483647, -2147483648) added to the corner (max-5, min+5) overflows int32. The
  // expected position is pinned at max and min instead of wrapping around.
  ASSERT_TRUE(app::place_window(*f.main, "0,2147483647,-2147483648,10,10"));
  EXPECT_EQ(f.main->state().position,
            (PhysicalPosition{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}));
}

TEST(MoveToMonitor, ChecksTheIndexAndGoesFullScreenThere) {
  Fixture f({kLeft, kRight});
  // Index 2 with two monitors is rejected before any window call, which leaves the calls list
  // empty.
  auto out = app::move_to_monitor(*f.main, {kLeft, kRight}, 2);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "move_to_monitor: monitor 2 out of range (2 monitors)");
  EXPECT_TRUE(f.main->state().calls.empty());

  ASSERT_TRUE(app::move_to_monitor(*f.main, {kLeft, kRight}, 1));
  // Fullscreen is dropped before the move and resize and applied again afterwards, so the window
  // fills the new monitor's rectangle.
  EXPECT_EQ(f.main->state().calls, (std::vector<std::string>{"set_fullscreen(false)", "set_position(1920,0)",
                                                             "set_size(2560x1440)", "set_fullscreen(true)"}));
}

TEST(SwitchMonitor, CyclesThroughTheMonitors) {
  Fixture f({kLeft, kRight, kThird});
  auto& active = f.app.state<app::ActiveMonitor>();
  active.set(1);
  // From stored index 1 of three monitors the next is 2, and the next switch wraps around to 0.
  app::switch_monitor(f.app);
  EXPECT_EQ(active.get(), 2u);
  EXPECT_EQ(f.main->state().position, kThird.position);
  app::switch_monitor(f.app);
  EXPECT_EQ(active.get(), 0u);
  EXPECT_EQ(f.main->state().position, kLeft.position);
  EXPECT_TRUE(f.main->state().fullscreen);
  // A stale index after a monitor went away still lands on a monitor.
  active.set(7);
  // A stored 7 with three monitors still yields an index below the monitor count, here 2, and the
  // window moves there.
  app::switch_monitor(f.app);
  EXPECT_EQ(active.get(), 2u);
}

TEST(SwitchMonitor, OneMonitorOrFailures) {
  testing_support::LogCapture log;
  {
    Fixture f({kLeft});
    app::switch_monitor(f.app);
    EXPECT_EQ(f.app.state<app::ActiveMonitor>().get(), 0u);
    // With one monitor, only the monitor query runs and the stored index stays 0.
    EXPECT_TRUE(f.main->state().calls == std::vector<std::string>{"available_monitors()"});
  }
  Fixture f({kLeft, kRight});
  f.windows->fail_monitor_query("gone");
  app::switch_monitor(f.app);
  f.windows->fail_monitor_query("");
  f.main->fail("set_position", "refused");
  app::switch_monitor(f.app);
  EXPECT_EQ(f.app.state<app::ActiveMonitor>().get(), 1u);  // stays stored
  auto text = log.text();
  EXPECT_NE(text.find("[INFO][vorlinax_app_lib::monitors] Ctrl+S ignored: only one monitor"), std::string::npos) << text;
  EXPECT_NE(text.find("[WARN][vorlinax_app_lib::monitors] available_monitors failed: gone"), std::string::npos);
  EXPECT_NE(text.find("[WARN][vorlinax_app_lib::monitors] monitor switch failed: refused"), std::string::npos);

  shell::App empty;  // no window layer at all
  // An App with no managed window state must make switch_monitor return quietly, without failing
  // the test.
  app::switch_monitor(empty);
}
