#pragma once
// Catches the X errors of one of our own Xlib connections, so a refused request becomes a
// value instead of the process-ending default handler (or GDK's, which aborts).

#include <X11/Xlib.h>

#include <string>

namespace os {

class XErrorTrap {
 public:
  // Starts trapping the errors of dpy's requests made from now on.
  explicit XErrorTrap(Display* dpy);
  // Waits for the server's answer to everything sent, then stops trapping.
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server's answer to everything sent so far; the first trapped error code
  // since the last call (Success when none), cleared by the call.
  int sync();

 private:
  Display* dpy_;
};

// The X error's name, as "BadAccess".
std::string x_error_name(Display* dpy, int code);

}  // namespace os
