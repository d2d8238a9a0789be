#include "shell/main_thread.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "logging/log.h"
#include "shell/panic.h"
#include "shell/restart.h"

namespace shell {

namespace {

// The process has exactly one main loop; these facts are set once by main_loop_init.
std::atomic<std::thread::id> g_main_thread{};
std::atomic<int> g_exit_code{0};
std::atomic<bool> g_initialised{false};
std::atomic<int> g_end{static_cast<int>(LoopEnd::Unasked)};

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    panic(std::string("main-thread callback: ") + e.what());
  } catch (...) {
    panic("main-thread callback: unknown exception");
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Written by the SIGTERM and SIGHUP handler (the signal's number), read by the main loop.
int g_term_pipe[2] = {-1, -1};

void on_sigterm(int signal) {
  const int saved = errno;
  note_stop_asked();
  if (g_term_pipe[1] >= 0) {
    const char which = static_cast<char>(signal);
    (void)!::write(g_term_pipe[1], &which, 1);
  }
  errno = saved;
}

// GDK's own answer to a lost X connection ends the process with a line on standard error only.
XIOErrorHandler g_gdk_io_error = nullptr;

int on_lost_display(Display* display) {
  logging::get("vorlinax_app_lib")->error("the connection to the X display {} was lost; the player ends",
                                          display ? DisplayString(display) : "?");
  logging::flush();
  if (g_gdk_io_error) return g_gdk_io_error(display);
  ::_exit(1);
}

void log_lost_display() {
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) g_gdk_io_error = XSetIOErrorHandler(&on_lost_display);
}

}  // namespace

bool main_loop_init() {
  g_main_thread = std::this_thread::get_id();
  // X11 whatever the session: hot keys, placement and display power need it, and a Wayland
  // window would not see keys grabbed on Xwayland's root. Under a Wayland desktop this runs
  // through Xwayland; a GDK_BACKEND that leaves x11 out would leave no backend at all.
  if (const char* asked = g_getenv("GDK_BACKEND"); asked && !std::strstr(asked, "x11"))
    g_unsetenv("GDK_BACKEND");
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  log_lost_display();
  g_initialised = true;
  return true;
}

int main_loop_run() {
  gtk_main();
  return g_exit_code.load();
}

LoopEnd main_loop_end() { return static_cast<LoopEnd>(g_end.load()); }

void main_loop_quit(int code) {
  int unasked = static_cast<int>(LoopEnd::Unasked);
  g_end.compare_exchange_strong(unasked, static_cast<int>(LoopEnd::Asked));
  g_exit_code = code;
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

void quit_on_sigterm(std::function<void(std::string_view signal)> on_term) {
  // The handler notes the stop for whoever looks (the window watchdog, the restarts) and wakes
  // the loop through a pipe, so on_term runs as a main-loop event and may log and take locks.
  if (::pipe2(g_term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_term_pipe[0] = g_term_pipe[1] = -1;
    return;
  }
  g_unix_fd_add_full(
      G_PRIORITY_HIGH, g_term_pipe[0], G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        char drained[16];
        char first = SIGTERM;
        for (ssize_t n = 0, got = 0; (n = ::read(fd, drained, sizeof(drained))) > 0; got += n)
          if (got == 0) first = drained[0];
        (*static_cast<std::function<void(std::string_view)>*>(data))(first == SIGHUP ? "SIGHUP" : "SIGTERM");
        g_end = static_cast<int>(LoopEnd::Signal);
        main_loop_quit(0);
        return G_SOURCE_REMOVE;
      },
      new std::function<void(std::string_view)>(std::move(on_term)),
      [](gpointer p) { delete static_cast<std::function<void(std::string_view)>*>(p); });
  struct sigaction term {};
  term.sa_handler = on_sigterm;
  sigemptyset(&term.sa_mask);
  term.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &term, nullptr);
  // The terminal or session that started the player went: the same stop, not a silent end.
  ::sigaction(SIGHUP, &term, nullptr);
}

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

bool post_to_main(std::function<void()> fn) {
  if (!g_initialised.load()) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
  return true;
}

}  // namespace shell
