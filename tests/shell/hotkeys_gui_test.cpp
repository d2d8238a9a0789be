// Real key grabs in the test's own X server, keys sent with xdotool.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/gui.h"
// After gtest and the test helpers: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <glib.h>

#include "shell/hotkeys.h"

using namespace std::chrono_literals;
using shell::KeyState;
using shell::Shortcut;
using testing_support::pump_for;
using testing_support::pump_until;

namespace {

struct Seen {
  std::string key;
  KeyState state;
};

void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

class Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto src = shell::open_x11_hotkeys([this](const Shortcut& s, KeyState st) {
      seen.push_back({shell::shortcut_text(s), st});
    });
    ASSERT_TRUE(src) << src.error();
    hotkeys = std::move(*src);
  }

  size_t presses(const std::string& key) const {
    size_t n = 0;
    for (const auto& s : seen) n += s.key == key && s.state == KeyState::Pressed;
    return n;
  }

  std::vector<Seen> seen;
  std::unique_ptr<shell::HotkeySource> hotkeys;
};

const Shortcut kCtrlS{shell::kCtrl, "KeyS"};
const Shortcut kCtrlQ{shell::kCtrl, "KeyQ"};
const Shortcut kCtrlShiftW{shell::kCtrl | shell::kShift, "KeyW"};
const Shortcut kEsc{0, "Escape"};

}  // namespace

TEST_F(Hotkeys, AGrabbedKeyReachesTheHandlerOncePressedOnceReleased) {
  ASSERT_TRUE(hotkeys->register_all({kCtrlS, kCtrlShiftW, kEsc}));
  xdotool("key ctrl+s");
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  pump_for(200ms);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].key, "Ctrl+S");
  EXPECT_EQ(seen[0].state, KeyState::Pressed);
  EXPECT_EQ(seen[1].state, KeyState::Released);

  // Shift combinations, a bare Esc; a key with the wrong modifiers is not ours.
  xdotool("key ctrl+shift+w Escape s shift+s ctrl+shift+s");
  ASSERT_TRUE(pump_until([&] { return presses("Esc") == 1; }));
  pump_for(200ms);
  EXPECT_EQ(presses("Ctrl+Shift+W"), 1u);
  EXPECT_EQ(presses("Ctrl+S"), 1u);
}

TEST_F(Hotkeys, CapsLockAndNumLockDoNotHideTheShortcut) {
  ASSERT_TRUE(hotkeys->register_all({kCtrlS}));
  xdotool("key Caps_Lock ctrl+s Caps_Lock Num_Lock ctrl+s Num_Lock");
  EXPECT_TRUE(pump_until([&] { return presses("Ctrl+S") == 2; }));
}

TEST_F(Hotkeys, TheKeyIsPhysicalWhateverTheLayout) {
  ASSERT_TRUE(hotkeys->register_all({kCtrlQ}));
  ASSERT_EQ(std::system("setxkbmap fr"), 0);
  // On a French layout the key in Q's place types "a".
  xdotool("key ctrl+a");
  bool got = pump_until([&] { return presses("Ctrl+Q") == 1; });
  std::system("setxkbmap us");
  EXPECT_TRUE(got);
}

TEST_F(Hotkeys, AKeyHeldByAnotherClientFailsRegistrationAndTheOthersStillWork) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, 'q'), ControlMask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  auto r = hotkeys->register_all({kCtrlS, kCtrlQ, kEsc});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Ctrl+Q"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("BadAccess"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("Ctrl+S"), std::string::npos) << r.error();

  xdotool("key ctrl+s Escape");
  EXPECT_TRUE(pump_until([&] { return presses("Ctrl+S") == 1 && presses("Esc") == 1; }));
  XCloseDisplay(other);
}
