/*
 * Implements DisplayPower over a private Xlib connection opened at construction. The constructor
 * leaves in why_not_ the reason DPMS is unusable, and each DPMS method returns that reason instead
 * of touching X. hold_screen_saver needs only the connection. Each call takes the mutex, installs
 * an XErrorTrap, and ends in checked, which turns a trapped X error into a message naming the
 * step.
 */
#include "os/display_power.h"

#include <algorithm>
#include <mutex>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include <fmt/format.h>

#include "logging/log.h"
#include "os/x11_error_trap.h"

namespace os {

namespace {

auto logger() { return logging::get("vorlinax_app_lib::display_power"); }

class X11DisplayPower final : public DisplayPower {
 public:
  // An empty name passes nullptr, so Xlib falls back to $DISPLAY.
  explicit X11DisplayPower(const std::string& name)
      : dpy_(XOpenDisplay(name.empty() ? nullptr : name.c_str())) {
    if (!dpy_) {
      why_not_ = "cannot open the X display";
      return;
    }
    int event_base = 0, error_base = 0;
    if (!DPMSQueryExtension(dpy_, &event_base, &error_base))
      why_not_ = "the X server has no DPMS extension";
    else if (!DPMSCapable(dpy_))
      why_not_ = "the X server's display is not DPMS capable";
  }

  ~X11DisplayPower() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  // warned_ is read under the mutex, so concurrent callers still log the reason only once.
  bool available() override {
    std::lock_guard lock(mutex_);
    if (why_not_.empty()) return true;
    if (!warned_) {
      warned_ = true;
      logger()->warn("display: {}; display power is left alone", why_not_);
    }
    return false;
  }

  std::expected<void, std::string> set_timeout(unsigned minutes) override {
    std::lock_guard lock(mutex_);
    if (!why_not_.empty()) return std::unexpected(why_not_);
    XErrorTrap trap(dpy_);
    // DPMS counts seconds in 16 bits.
    const CARD16 secs = static_cast<CARD16>(std::min(minutes * 60u, 65535u));
    // Zero goes to standby, suspend and off alike, turning each time-out off without enabling
    // DPMS.
    if (secs > 0) DPMSEnable(dpy_);
    DPMSSetTimeouts(dpy_, secs, secs, secs);
    return checked(trap, "DPMSSetTimeouts");
  }

  std::expected<void, std::string> turn_off() override {
    std::lock_guard lock(mutex_);
    if (!why_not_.empty()) return std::unexpected(why_not_);
    XErrorTrap trap(dpy_);
    DPMSEnable(dpy_);  // forcing a level needs DPMS enabled
    DPMSForceLevel(dpy_, DPMSModeOff);
    return checked(trap, "DPMSForceLevel(off)");
  }

  std::expected<void, std::string> turn_on() override {
    std::lock_guard lock(mutex_);
    if (!why_not_.empty()) return std::unexpected(why_not_);
    XErrorTrap trap(dpy_);
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(dpy_, &level, &enabled);
    // With DPMS disabled the display is on already (and forcing a level is refused).
    if (enabled) DPMSForceLevel(dpy_, DPMSModeOn);
    XResetScreenSaver(dpy_);
    return checked(trap, "DPMSForceLevel(on)");
  }

  std::expected<void, std::string> hold_screen_saver() override {
    std::lock_guard lock(mutex_);
    if (!dpy_) return std::unexpected(std::string("cannot open the X display"));
    XErrorTrap trap(dpy_);
    int timeout = 0, interval = 0, blanking = 0, exposures = 0;
    XGetScreenSaver(dpy_, &timeout, &interval, &blanking, &exposures);
    // Rewrites the settings only when a time-out is set, keeping the server's interval, blanking
    // and exposures.
    if (timeout != 0) XSetScreenSaver(dpy_, 0, interval, blanking, exposures);
    XResetScreenSaver(dpy_);
    return checked(trap, "XSetScreenSaver");
  }

 private:
  // Turns a non-Success code from trap.sync() into "step: error name", for example
  // "DPMSForceLevel(off): ...".
  std::expected<void, std::string> checked(XErrorTrap& trap, const char* step) {
    if (int code = trap.sync(); code != Success)
      return std::unexpected(fmt::format("{}: {}", step, x_error_name(dpy_, code)));
    return {};
  }

  std::mutex mutex_;  // one caller at a time on the connection
  Display* dpy_;
  std::string why_not_;  // empty when DPMS can be used
  bool warned_ = false;
};

}  // namespace

// Never returns null: with no display or no DPMS, the object answers available() false.
std::shared_ptr<DisplayPower> open_x11_display_power(const std::string& display_name) {
  return std::make_shared<X11DisplayPower>(display_name);
}

}  // namespace os
