#pragma once
// Display power: the display off now or on again, its idle time-out, and the X screen saver.
// The X11 form speaks DPMS (libXext) over a connection of its own, so any thread may call it.

#include <expected>
#include <memory>
#include <string>

namespace os {

class DisplayPower {
 public:
  virtual ~DisplayPower() = default;
  // False when the display has no usable DPMS; the first such answer logs one warning.
  virtual bool available() = 0;
  // Idle minutes before the display turns off by itself; 0 turns the time-outs off.
  virtual std::expected<void, std::string> set_timeout(unsigned minutes) = 0;
  // The display off at once.
  virtual std::expected<void, std::string> turn_off() = 0;
  // The display on, and the screen saver's idle count restarted.
  virtual std::expected<void, std::string> turn_on() = 0;
  // Keeps the X screen saver from blanking the screen (needs no DPMS).
  virtual std::expected<void, std::string> hold_screen_saver() = 0;
};

// Opens its own connection to display_name ($DISPLAY when empty). Without a display or
// without DPMS the result answers available() false and does nothing.
std::shared_ptr<DisplayPower> open_x11_display_power(const std::string& display_name = {});

}  // namespace os
