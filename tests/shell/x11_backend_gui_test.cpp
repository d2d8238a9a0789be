// The player runs on X11 whatever the session says.
#include <cstdlib>

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "shell/main_thread.h"

TEST(X11Backend, GdkIsForcedToX11EvenWhenTheSessionAsksForWayland) {
  // A Wayland desktop's environment (the X server of this test stands in for Xwayland).
  ::setenv("GDK_BACKEND", "wayland", 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  ASSERT_TRUE(shell::main_loop_init());
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_NE(display, nullptr);
  EXPECT_TRUE(GDK_IS_X11_DISPLAY(display));
}
