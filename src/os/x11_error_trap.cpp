#include "os/x11_error_trap.h"

#include <map>
#include <mutex>

namespace os {

namespace {

// Xlib has one error handler per process. Ours records the errors of the connections that are
// being trapped and hands every other error on to the handler it replaced (GDK's or Xlib's).
struct TrapTable {
  std::mutex mutex;
  std::map<Display*, std::pair<int, int>> trapped;  // display -> (nesting depth, first error)
  XErrorHandler previous = nullptr;
};

TrapTable& table() {
  static TrapTable t;  // process-wide by nature: Xlib's handler is
  return t;
}

int trap_handler(Display* dpy, XErrorEvent* ev) {
  auto& t = table();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(t.mutex);
    auto it = t.trapped.find(dpy);
    if (it != t.trapped.end()) {
      if (it->second.second == Success) it->second.second = ev->error_code;
      return 0;
    }
    previous = t.previous;
  }
  return previous ? previous(dpy, ev) : 0;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* dpy) : dpy_(dpy) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // Re-installed on every use: GDK sets its own handler when it opens its display.
  XErrorHandler before = XSetErrorHandler(trap_handler);
  if (before != trap_handler) t.previous = before;
  auto& slot = t.trapped[dpy_];
  if (slot.first++ == 0) slot.second = Success;
}

XErrorTrap::~XErrorTrap() {
  XSync(dpy_, False);
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.trapped.find(dpy_);
  if (it != t.trapped.end() && --it->second.first == 0) t.trapped.erase(it);
}

int XErrorTrap::sync() {
  XSync(dpy_, False);
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto& slot = t.trapped[dpy_];
  int code = slot.second;
  slot.second = Success;
  return code;
}

std::string x_error_name(Display* dpy, int code) {
  char buf[128] = {};
  XGetErrorText(dpy, code, buf, sizeof buf);
  return buf[0] ? std::string(buf) : "X error " + std::to_string(code);
}

}  // namespace os
