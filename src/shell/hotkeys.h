#pragma once
// System-wide hot keys. The X11 form grabs each key on the root window over an X connection
// of its own, by physical key (so Ctrl+Q is the same key on any layout), and delivers the
// presses and releases on the main thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

enum Modifier : unsigned { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

struct Shortcut {
  unsigned mods = 0;  // Modifier bits
  std::string code;   // physical key, W3C UI Events code name: "KeyS", "Escape"
  bool operator==(const Shortcut&) const = default;
};

// "Ctrl+Shift+W", "Esc".
std::string shortcut_text(const Shortcut& s);

enum class KeyState { Pressed, Released };

using HotkeyHandler = std::function<void(const Shortcut&, KeyState)>;

class HotkeySource {
 public:
  virtual ~HotkeySource() = default;
  // Grabs every shortcut (main thread). A grab refused by the system (another client holds the
  // key) does not stop the others; the error names each refused one.
  virtual std::expected<void, std::string> register_all(const std::vector<Shortcut>& shortcuts) = 0;
};

// The X11 key grabs; handler runs on the main thread for every press and release of a
// grabbed shortcut. Fails when the display cannot be opened.
std::expected<std::unique_ptr<HotkeySource>, std::string> open_x11_hotkeys(
    HotkeyHandler handler, const std::string& display_name = {});

}  // namespace shell
