// The X11 display power in a server without DPMS (Xvfb), as on many kiosk set-ups.
#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

#include "os/display_power.h"
#include "support/log_capture.h"

TEST(X11DisplayPower, WithoutDpmsWarnsOnceAndLeavesTheDisplayAlone) {
  testing_support::LogCapture log;
  auto power = os::open_x11_display_power();
  EXPECT_FALSE(power->available());
  EXPECT_FALSE(power->available());
  EXPECT_EQ(log.count("DPMS"), 1u) << log.text();
  EXPECT_FALSE(power->set_timeout(1));
  EXPECT_FALSE(power->turn_off());
  EXPECT_FALSE(power->turn_on());
}

TEST(X11DisplayPower, HoldsTheScreenSaverOffWithoutDpms) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  XSetScreenSaver(dpy, 600, 600, PreferBlanking, AllowExposures);
  XSync(dpy, False);

  ASSERT_TRUE(os::open_x11_display_power()->hold_screen_saver());
  int timeout = -1, interval = 0, blanking = 0, exposures = 0;
  XGetScreenSaver(dpy, &timeout, &interval, &blanking, &exposures);
  EXPECT_EQ(timeout, 0);
  XCloseDisplay(dpy);
}

TEST(X11DisplayPower, NoDisplayMeansNothingToDo) {
  auto power = os::open_x11_display_power(":987");
  EXPECT_FALSE(power->available());
  EXPECT_FALSE(power->hold_screen_saver());
}
