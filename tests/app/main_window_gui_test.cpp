// The real player binary in a private X server: "main" full screen with the embedded page, and
// a close of "main" (as a window manager's close button sends it) ending the program with 0.

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/gui.h"
#include "support/player_home.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The top-level window titled title, or 0.
Window find_window(Display* dpy, const std::string& title) {
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// What a window manager sends when the close button is pressed.
void request_close(Display* dpy, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
}

}  // namespace

TEST(PlayerWindow, ShowsThePageFullScreenAndClosingMainEndsWithZero) {
  testing_support::gui_init();
  testing_support::PlayerHome home{"SCREEN_SETTINGS"};
  pid_t pid = 0;
  ASSERT_EQ(home.start({}, pid), 0);
  auto output = [&] { return home.output(); };

  // The player page over the whole screen: dark everywhere (a web view that shows no page is
  // white) with the page's text on it.
  const std::string png = ORV_BUILD_DIR "/player_window_gui_test.png";
  bool shown = testing_support::pump_until(
      [&] {
        auto shot = testing_support::grab_screen();
        auto dark = [&](int x, int y) {
          const unsigned char* p = shot.at(x, y);
          return p[0] < 40 && p[1] < 40 && p[2] < 40;
        };
        int text = 0;
        for (int y = 0; y < shot.height; y += 2)
          for (int x = 0; x < shot.width; x += 2)
            if (shot.at(x, y)[0] > 120 && shot.at(x, y)[1] > 120 && shot.at(x, y)[2] > 120) ++text;
        return text > 20 && dark(shot.width - 2, shot.height - 2) && dark(shot.width / 2, shot.height / 2) &&
               dark(shot.width - 2, 1);
      },
      30s);
  testing_support::grab_screen(png);
  EXPECT_TRUE(shown) << "see " << png << "\n" << output();

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  Window main = 0;
  ASSERT_TRUE(testing_support::pump_until([&] { return (main = find_window(dpy, "Orvanteel")) != 0; }, 10s));
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(dpy, main, &attrs));
  EXPECT_EQ(attrs.width, WidthOfScreen(attrs.screen));
  EXPECT_EQ(attrs.height, HeightOfScreen(attrs.screen));

  request_close(dpy, main);
  XCloseDisplay(dpy);
  int status = -1;
  bool ended = testing_support::pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 15s);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ended) << output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = home.log();
  EXPECT_NE(log.find("[INFO][vorlinax_app_lib] main window CloseRequested (Alt+F4 or close): exiting"),
            std::string::npos)
      << log;
}
