// The real player binary in a private X server: "main" full screen with the embedded page, and
// a close of "main" (as a window manager's close button sends it) ending the program with 0.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/gui.h"
#include "support/temp_dir.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

extern char** environ;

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
  testing_support::TempDir dir;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    if (!var.starts_with("XDG_") && !var.starts_with("QV_") && !var.starts_with("SCREEN_SETTINGS")) env.push_back(var);
  }
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  fs::create_directories(dir / "run");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = fs::canonical(ORV_BINARY).string();
  char* argv[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (dir / "player.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto output = [&] {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };

  // The title, white on black, over the whole screen.
  const std::string png = ORV_BUILD_DIR "/player_window_gui_test.png";
  bool shown = testing_support::pump_until(
      [&] {
        auto shot = testing_support::grab_screen();
        int bright = 0;
        for (int y = 0; y < shot.height; y += 2)
          for (int x = 0; x < shot.width; x += 2)
            if (shot.at(x, y)[0] > 200 && shot.at(x, y)[1] > 200 && shot.at(x, y)[2] > 200) ++bright;
        const unsigned char* corner = shot.at(shot.width - 2, shot.height - 2);
        return bright > 500 && corner[0] < 16 && corner[1] < 16 && corner[2] < 16;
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
  std::ifstream log(dir / "data" / "io.orvanteel.player" / "logs" / "Orvanteel.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("[INFO][vorlinax_app_lib] main window CloseRequested (Alt+F4 or close): exiting"),
            std::string::npos)
      << text.str();
}
