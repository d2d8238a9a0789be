/*
 * Drives the registered global shortcuts through fake hotkeys on a fake player with two monitors.
 * It checks the registration order, the page event each key emits, quitting by mode, monitor
 * switching, the hours override, and the timed Esc shrink and Ctrl+I DevTools actions. Timers
 * sleep on a manual sleeper, so each test moves time forward itself, and wait_pending(n) confirms
 * that n sleeps are waiting before time is advanced. An Esc timer acts only if its own press is
 * still the latest, while a DevTools timer closes whatever is open when it fires.
 */
#include "app/shortcuts.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/hours.h"
#include "app/app_mode.h"
#include "app/monitors.h"
#include "support/fake_hotkeys.h"
#include "support/eventually.h"
#include "support/fake_player.h"
#include "support/log_capture.h"
#include "support/manual_sleeper.h"

using namespace std::chrono_literals;
using shell::kCtrl;
using shell::kShift;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::Shortcut;
using testing_support::eventually;
using testing_support::FakeHotkeys;
using testing_support::LogCapture;

namespace {

const shell::Monitor kLeft{"left", {0, 0}, {1920, 1080}, 1.0};
const shell::Monitor kRight{"right", {1920, 0}, {2560, 1440}, 1.0};

// Time for a timer that should do nothing to show that it does nothing.
void settle() { std::this_thread::sleep_for(100ms); }

// The constructor registers the mode and the shortcut state, then puts main fullscreen on monitor
// 0, so main_full_on_left() holds before any key is pressed.
struct ShortcutPlayer : testing_support::FakePlayer {
  explicit ShortcutPlayer(app::AppMode mode = app::AppMode::Regular) : FakePlayer({kLeft, kRight}) {
    app.manage<app::AppMode>(mode);
    app.manage<app::ShortcutState>(testing_support::fake_hotkeys_factory(&keys), sleeper.fn());
    EXPECT_TRUE(app::register_shortcuts(app));
    (void)app::move_to_monitor(*main, {kLeft, kRight}, 0);
  }
  ~ShortcutPlayer() {
    app.runtime().stop();  // before the sleeper goes
    // Resetting the source drops the hotkey source built from the factory, which is the object
    // that keys points into.
    app.state<app::ShortcutState>().source.reset();
  }

  void press(const Shortcut& s) { keys->press(s); }
  bool main_at(PhysicalPosition p, PhysicalSize s, bool fullscreen) const {
    auto st = main->state();
    return st.position == p && st.size == s && st.fullscreen == fullscreen;
  }
  bool main_full_on_left() const { return main_at(kLeft.position, kLeft.size, true); }
  // The shrunk window is half of the 1920x1080 left monitor, centred: (1920-960)/2 = 480 and
  // (1080-540)/2 = 270.
  bool main_shrunk() const { return main_at({480, 270}, {960, 540}, false); }

  testing_support::ManualSleeper sleeper;
  FakeHotkeys* keys = nullptr;
};

const Shortcut kEsc{0, "Escape"};
const Shortcut kCtrlI{kCtrl, "KeyI"};

}  // namespace

TEST(Shortcuts, TheTenAreRegisteredInOrderAndARefusalIsTheError) {
  LogCapture log;
  ShortcutPlayer p;
  std::vector<std::string> texts;
  for (const auto& s : p.keys->registered) texts.push_back(shell::shortcut_text(s));
  EXPECT_EQ(texts, (std::vector<std::string>{"Ctrl+S", "Ctrl+Q", "Ctrl+R", "Ctrl+D", "Ctrl+I", "Ctrl+E", "Ctrl+L",
                                             "Ctrl+H", "Ctrl+Shift+W", "Esc"}));
  EXPECT_EQ(log.count("global shortcuts registered"), 1u);

  // Refusing Esc, the last of the ten keys, makes a second registration fail with that key named,
  // and the success line is not logged again.
  p.keys->refused = {"Esc"};
  auto again = app::register_shortcuts(p.app);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "XGrabKey refused: Esc");
  EXPECT_EQ(log.count("global shortcuts registered"), 1u);
}

TEST(Shortcuts, PageEventsOnPressAndNothingOnRelease) {
  ShortcutPlayer p;
  // Releasing every key in the table must emit nothing, because only presses act.
  for (const auto& s : app::shortcut_table()) p.keys->release(s);
  p.press({kCtrl, "KeyZ"});  // not ours
  settle();
  EXPECT_TRUE(p.events().empty());
  EXPECT_FALSE(p.windows->exit_code());
  EXPECT_TRUE(p.main_full_on_left());
  // No key so far has started a timer.
  EXPECT_EQ(p.sleeper.pending(), 0u);

  struct Row {
    Shortcut key;
    const char* event;
  } rows[] = {{{kCtrl, "KeyE"}, "qv:open-env"},
              {{kCtrl, "KeyR"}, "qv:reset-request"},
              {{kCtrl, "KeyD"}, "qv:debug"},
              {{kCtrl, "KeyL"}, "qv:playlist-overlay"},
              {{kCtrl, "KeyH"}, "qv:hours-dialog"}};
  // Each press adds its event at once with a null payload, so the five rows give exactly five
  // events.
  for (const auto& row : rows) {
    p.press(row.key);
    auto events = p.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, row.event);
    EXPECT_TRUE(events.back().payload.is_null());
  }
  EXPECT_EQ(p.events().size(), 5u);
}

TEST(Shortcuts, CtrlQQuitsInRegularModeAndAsksInKiosk) {
  LogCapture log;
  {
    ShortcutPlayer regular(app::AppMode::Regular);
    // In regular mode the key exits with 0 and emits no page event. In kiosk mode below, it emits
    // qv:quit-request instead and leaves exit_code unset.
    regular.press({kCtrl, "KeyQ"});
    EXPECT_EQ(regular.windows->exit_code(), 0);
    EXPECT_TRUE(regular.events().empty());
    EXPECT_EQ(log.count("Ctrl+Q: exiting"), 1u);
  }
  ShortcutPlayer kiosk(app::AppMode::Kiosk);
  kiosk.press({kCtrl, "KeyQ"});
  EXPECT_FALSE(kiosk.windows->exit_code());
  EXPECT_EQ(kiosk.event_names(), std::vector<std::string>{"qv:quit-request"});
  EXPECT_EQ(log.count("Ctrl+Q: kiosk mode → asking for confirmation"), 1u);
}

TEST(Shortcuts, CtrlSMovesToTheNextMonitor) {
  ShortcutPlayer p;
  p.press({kCtrl, "KeyS"});
  EXPECT_EQ(p.app.state<app::ActiveMonitor>().get(), 1u);
  EXPECT_TRUE(p.main_at(kRight.position, kRight.size, true));
}

TEST(Shortcuts, CtrlShiftWEngagesTheHoursOverride) {
  LogCapture log;
  ShortcutPlayer p;
  app::Config config;
  config.off_hours_mode = app::OffHoursMode::black;
  config.hours[0] = config.hours[1] = app::DayHours{0, 1};  // closed nearly all the time
  p.app.manage<app::Config>(config);
  p.app.manage<app::HoursRuntime>();
  // The override is reported only as a single qv:hours-state event whose reason field is
  // "override".
  p.press({kCtrl | kShift, "KeyW"});
  EXPECT_EQ(log.count("Ctrl+Shift+W: engaging hours override"), 1u);
  auto events = p.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "qv:hours-state");
  EXPECT_EQ(events[0].payload["reason"], "override");
}

TEST(EscShortcut, ShrinksToHalfTheMonitorAndRestoresAfterThirtySeconds) {
  LogCapture log;
  ShortcutPlayer p;
  p.press(kEsc);
  EXPECT_TRUE(p.main_shrunk());
  EXPECT_EQ(log.count("Esc: shrunk to 960x540 on monitor at (0,0) (auto-restore in 30s)"), 1u);

  // Confirms that the restore timer is already sleeping, so the advances below reach it.
  ASSERT_TRUE(p.sleeper.wait_pending(1));
  p.sleeper.advance(29s);
  settle();
  EXPECT_TRUE(p.main_shrunk());
  // This second completes the 30 s sleep. The restore then runs asynchronously, which is why the
  // checks below poll.
  p.sleeper.advance(1s);
  EXPECT_TRUE(eventually([&] { return p.main_full_on_left(); }));
  EXPECT_TRUE(eventually([&] { return log.count("Esc: auto-restored fullscreen after 30s") == 1; }));
}

TEST(EscShortcut, ASecondPressRestoresAtOnceAndTheFirstTimerDoesNothing) {
  LogCapture log;
  ShortcutPlayer p;
  p.press(kEsc);
  ASSERT_TRUE(p.sleeper.wait_pending(1));
  p.sleeper.advance(10s);
  p.press(kEsc);
  EXPECT_TRUE(p.main_full_on_left());
  EXPECT_EQ(log.count("Esc: restored fullscreen"), 1u);

  // A stale timer now becomes visible: the first timer, due at t=30, fires during the 30 s advance
  // and would move main back to the left.
  p.press({kCtrl, "KeyS"});  // now on the right; a stale restore would move it back
  p.sleeper.advance(30s);
  settle();
  EXPECT_TRUE(p.main_at(kRight.position, kRight.size, true));
  EXPECT_EQ(log.count("auto-restored"), 0u);
}

TEST(EscShortcut, ThreePressesEndShrunkAndOnlyTheLastTimerRestores) {
  LogCapture log;
  ShortcutPlayer p;
  p.press(kEsc);  // t=0: shrink
  ASSERT_TRUE(p.sleeper.wait_pending(1));
  p.sleeper.advance(10s);
  p.press(kEsc);  // t=10: restore
  p.sleeper.advance(10s);
  p.press(kEsc);  // t=20: shrink
  ASSERT_TRUE(p.sleeper.wait_pending(2));
  EXPECT_TRUE(p.main_shrunk());

  // The first press's timer fires while the third press's shrink is current, and it leaves the
  // window shrunk. Only the third press's timer, due at t=50, restores it.
  p.sleeper.advance(10s);  // t=30: the first press's timer
  settle();
  EXPECT_TRUE(p.main_shrunk());
  p.sleeper.advance(20s);  // t=50: the third press's timer
  EXPECT_TRUE(eventually([&] { return p.main_full_on_left(); }));
  EXPECT_TRUE(eventually([&] { return log.count("Esc: auto-restored fullscreen after 30s") == 1; }));
}

TEST(EscShortcut, AVisibleOverlayShrinksWithMainAndGetsItsRectangleBack) {
  ShortcutPlayer p;
  shell::WindowSettings s;
  s.label = "external";
  s.decorations = false;
  s.position = shell::LogicalPosition{100, 100};
  s.size = {640, 360};
  (void)p.windows->create(s);
  auto overlay = p.windows->fake("external");

  p.press(kEsc);
  // The visible overlay takes main's shrunk rectangle. On restore, its logical 100,100 reads back
  // as physical 100,100 at scale 1.0.
  EXPECT_EQ(overlay->state().position, (PhysicalPosition{480, 270}));
  EXPECT_EQ(overlay->state().size, (PhysicalSize{960, 540}));
  p.press(kEsc);
  EXPECT_EQ(overlay->state().position, (PhysicalPosition{100, 100}));
  EXPECT_EQ(overlay->state().size, (PhysicalSize{640, 360}));

  // A hidden overlay is left where it is, and so is the rectangle saved before.
  (void)overlay->hide();
  p.press(kEsc);
  p.press(kEsc);
  EXPECT_EQ(overlay->state().position, (PhysicalPosition{100, 100}));
}

TEST(EscShortcut, AFailedFullScreenQueryCountsAsFullScreen) {
  ShortcutPlayer p;
  // Esc shrinks a fullscreen main, and a failing fullscreen query takes that same path.
  p.main->fail("is_fullscreen", "gone");
  p.press(kEsc);
  EXPECT_TRUE(p.main_shrunk());
}

TEST(DevtoolsShortcut, EachOpeningHasItsOwnSixtySecondClose) {
  LogCapture log;
  ShortcutPlayer p;
  p.press(kCtrlI);  // t=0: open
  ASSERT_TRUE(p.sleeper.wait_pending(1));
  EXPECT_TRUE(p.main->state().devtools_open);
  EXPECT_EQ(log.count("Ctrl+I: DevTools opened (auto-close in 60s)"), 1u);
  p.sleeper.advance(10s);
  p.press(kCtrlI);  // t=10: close
  EXPECT_FALSE(p.main->state().devtools_open);
  EXPECT_EQ(log.count("Ctrl+I: DevTools closed"), 1u);
  p.sleeper.advance(10s);
  p.press(kCtrlI);  // t=20: open again
  ASSERT_TRUE(p.sleeper.wait_pending(2));

  // DevTools timers are not tied to their own opening. The t=0 timer, due at t=60, closes the
  // window opened at t=20, and the t=20 timer at t=80 finds DevTools closed and logs nothing more.
  p.sleeper.advance(40s);  // t=60: the first timer closes what the third press opened
  EXPECT_TRUE(eventually([&] { return !p.main->state().devtools_open; }));
  EXPECT_TRUE(eventually([&] { return log.count("Ctrl+I: DevTools auto-closed") == 1; }));
  p.sleeper.advance(20s);  // t=80: nothing left to close
  settle();
  EXPECT_EQ(log.count("Ctrl+I: DevTools auto-closed"), 1u);
}
