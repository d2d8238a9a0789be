/*
 * Grabs keyboard shortcuts on the X root window by physical key and reports their presses and
 * releases to a handler. open_x11_hotkeys opens a separate display connection and hands it to
 * X11Hotkeys, which owns and closes it. The constructor turns on detectable auto-repeat, finds the
 * NumLock modifier bit and watches the connection's fd from the GLib main loop. register_all maps
 * each shortcut's code to a keycode (XKB key name first, Linux input code plus 8 otherwise), grabs
 * it under four lock-modifier states and records it in grabs_. drain matches each KeyPress against
 * grabs_, keeps it in held_, and pairs each KeyRelease with its held press by keycode alone.
 */
#include "shell/hotkeys.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string_view>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>
#include <glib.h>

#include <fmt/format.h>

#include "os/x11_error_trap.h"
#include "shell/panic.h"

namespace shell {

namespace {

// A physical key: its XKB name, and its Linux input code for servers without XKB names
// (Xorg's keycode is that code plus 8).
struct PhysicalKey {
  // Shortcut::code is matched against this; xkb_name is compared with XKB key names over at most
  // XkbKeyNameLength bytes.
  std::string_view code;
  const char* xkb_name;
  int evdev;
};

// Holds only Escape and the 26 letter keys, so any other code gets keycode 0 from keycode_of and
// is refused as an unknown key.
constexpr std::array kKeys = {
    PhysicalKey{"Escape", "ESC", 1},
    PhysicalKey{"KeyQ", "AD01", 16}, PhysicalKey{"KeyW", "AD02", 17}, PhysicalKey{"KeyE", "AD03", 18},
    PhysicalKey{"KeyR", "AD04", 19}, PhysicalKey{"KeyT", "AD05", 20}, PhysicalKey{"KeyY", "AD06", 21},
    PhysicalKey{"KeyU", "AD07", 22}, PhysicalKey{"KeyI", "AD08", 23}, PhysicalKey{"KeyO", "AD09", 24},
    PhysicalKey{"KeyP", "AD10", 25}, PhysicalKey{"KeyA", "AC01", 30}, PhysicalKey{"KeyS", "AC02", 31},
    PhysicalKey{"KeyD", "AC03", 32}, PhysicalKey{"KeyF", "AC04", 33}, PhysicalKey{"KeyG", "AC05", 34},
    PhysicalKey{"KeyH", "AC06", 35}, PhysicalKey{"KeyJ", "AC07", 36}, PhysicalKey{"KeyK", "AC08", 37},
    PhysicalKey{"KeyL", "AC09", 38}, PhysicalKey{"KeyZ", "AB01", 44}, PhysicalKey{"KeyX", "AB02", 45},
    PhysicalKey{"KeyC", "AB03", 46}, PhysicalKey{"KeyV", "AB04", 47}, PhysicalKey{"KeyB", "AB05", 48},
    PhysicalKey{"KeyN", "AB06", 49}, PhysicalKey{"KeyM", "AB07", 50},
};

// A KeyPress's state is masked to these bits in drain, so CapsLock, NumLock and other modifier
// bits do not stop a match.
constexpr unsigned kModMask = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

// Bits outside the four Modifier values are dropped; for example kCtrl|kShift (3) gives
// ControlMask|ShiftMask.
unsigned x_mods(unsigned mods) {
  unsigned m = 0;
  if (mods & kCtrl) m |= ControlMask;
  if (mods & kShift) m |= ShiftMask;
  if (mods & kAlt) m |= Mod1Mask;
  if (mods & kSuper) m |= Mod4Mask;
  return m;
}

class X11Hotkeys final : public HotkeySource {
 public:
  // numlock_ must be known before register_all, because lock_variants reads it.
  X11Hotkeys(Display* dpy, HotkeyHandler handler) : dpy_(dpy), handler_(std::move(handler)) {
    Bool supported = False;
    // Held keys then repeat presses only, without a release between them.
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    numlock_ = numlock_mask();
    watch_ = g_unix_fd_add(ConnectionNumber(dpy_), G_IO_IN, &X11Hotkeys::on_readable, this);
  }

  // Both GLib sources call back into this object, so they are removed before the display closes.
  ~X11Hotkeys() override {
    if (watch_) g_source_remove(watch_);
    if (idle_) g_source_remove(idle_);
    XCloseDisplay(dpy_);
  }

  // Each shortcut stands alone: an unknown key or an X error skips it and adds it to the list, the
  // rest are still grabbed, and only grabs that succeeded enter grabs_. An error reads like
  // "XGrabKey refused: Ctrl+Q (unknown key)".
  std::expected<void, std::string> register_all(const std::vector<Shortcut>& shortcuts) override {
    const Window root = DefaultRootWindow(dpy_);
    std::vector<std::string> refused;
    for (const auto& s : shortcuts) {
      const KeyCode kc = keycode_of(s.code);
      if (kc == 0) {
        refused.push_back(fmt::format("{} (unknown key)", shortcut_text(s)));
        continue;
      }
      const unsigned mods = x_mods(s.mods);
      // X reports grab errors asynchronously; sync makes a round trip, so the code it returns
      // belongs to this shortcut's four grabs.
      os::XErrorTrap trap(dpy_);
      // The same key with CapsLock and NumLock on must reach us too.
      for (unsigned extra : lock_variants())
        XGrabKey(dpy_, kc, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
      if (int code = trap.sync(); code != Success) {
        // Leave no half-grabbed key behind.
        for (unsigned extra : lock_variants())
          XUngrabKey(dpy_, kc, mods | extra, root);
        // This second sync makes the ungrabs reach the server while the trap is still in place.
        trap.sync();
        refused.push_back(fmt::format("{} ({})", shortcut_text(s), os::x_error_name(dpy_, code)));
        continue;
      }
      grabs_.push_back({kc, mods, s});
    }
    // The syncs above may have queued events that the fd watch will not see.
    if (XEventsQueued(dpy_, QueuedAlready) > 0 && !idle_) idle_ = g_idle_add(&X11Hotkeys::on_idle, this);
    if (!refused.empty()) {
      std::string list;
      // Entries are joined with ", ", with no separator before the first.
      for (const auto& r : refused) list += (list.empty() ? "" : ", ") + r;
      return std::unexpected(fmt::format("XGrabKey refused: {}", list));
    }
    return {};
  }

 private:
  // The keycode and X modifier mask exactly as grabbed, so drain can compare them with an event
  // directly.
  struct Grab {
    KeyCode keycode;
    unsigned mods;
    Shortcut shortcut;
  };

  // The lock-modifier states a grab covers: none, CapsLock, NumLock and both.
  std::array<unsigned, 4> lock_variants() const { return {0u, unsigned(LockMask), numlock_, numlock_ | LockMask}; }

  // Of the kKeys entries with this code, the last one counts. The keycode is found by searching
  // the XKB key names, stopping at the first match. When XKB has no map or no names, or no name
  // matches, the Linux input code plus 8 is used: KeyQ gives 16 + 8 = 24.
  KeyCode keycode_of(std::string_view code) {
    const PhysicalKey* key = nullptr;
    for (const auto& k : kKeys)
      if (k.code == code) key = &k;
    if (!key) return 0;
    os::XErrorTrap trap(dpy_);
    if (XkbDescPtr xkb = XkbGetMap(dpy_, 0, XkbUseCoreKbd)) {
      KeyCode found = 0;
      if (XkbGetNames(dpy_, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc)
          if (std::strncmp(xkb->names->keys[kc].name, key->xkb_name, XkbKeyNameLength) == 0)
            found = static_cast<KeyCode>(kc);
      }
      // Frees the map and the names fetched into it.
      XkbFreeKeyboard(xkb, 0, True);
      if (found) return found;
    }
    return static_cast<KeyCode>(key->evdev + 8);
  }

  // Every one of the eight modifier slots that holds the Num_Lock keycode is ORed into the mask.
  // When Num_Lock has no keycode or sits in no slot, Mod2Mask is assumed.
  unsigned numlock_mask() {
    unsigned mask = 0;
    const KeyCode nl = XKeysymToKeycode(dpy_, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(dpy_)) {
      for (int mod = 0; mod < 8; ++mod)
        for (int i = 0; i < map->max_keypermod; ++i)
          if (nl != 0 && map->modifiermap[mod * map->max_keypermod + i] == nl) mask |= 1u << mod;
      XFreeModifiermap(map);
    }
    return mask ? mask : Mod2Mask;
  }

  // Loops until XPending reports nothing, so events already read into Xlib's queue are handled now
  // and not left for the next fd wake-up.
  void drain() {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == KeyPress) {
        const unsigned mods = ev.xkey.state & kModMask;
        for (const auto& g : grabs_) {
          // The modifiers must match exactly, so a Ctrl+Q grab does not fire for Ctrl+Shift+Q; the
          // first matching grab wins.
          if (g.keycode != ev.xkey.keycode || g.mods != mods) continue;
          // A held key repeats its press; it is released once.
          if (std::none_of(held_.begin(), held_.end(), [&](const auto& h) { return h.first == g.keycode; }))
            held_.emplace_back(g.keycode, g.shortcut);
          // Each auto-repeat press is delivered as Pressed again, while held_ keeps one entry per
          // keycode.
          deliver(g.shortcut, KeyState::Pressed);
          break;
        }
      } else if (ev.type == KeyRelease) {
        // The modifiers may be let go first: a release belongs to the press of its key.
        auto it = std::find_if(held_.begin(), held_.end(),
                               [&](const auto& h) { return h.first == ev.xkey.keycode; });
        // A release of a key that was not pressed as a grabbed shortcut is ignored.
        if (it == held_.end()) continue;
        // The entry is erased before the handler runs.
        Shortcut s = std::move(it->second);
        held_.erase(it);
        deliver(s, KeyState::Released);
      }
    }
  }

  // A std::exception escaping the handler becomes a panic carrying its message.
  void deliver(const Shortcut& s, KeyState state) {
    try {
      handler_(s, state);
    } catch (const std::exception& e) {
      panic(std::string("hot-key handler: ") + e.what());
    }
  }

  static gboolean on_readable(gint, GIOCondition, gpointer self) {
    static_cast<X11Hotkeys*>(self)->drain();
    // The watch stays for the object's lifetime; the destructor removes it.
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_idle(gpointer self) {
    auto* me = static_cast<X11Hotkeys*>(self);
    // Cleared before draining, so a later register_all can add a fresh idle source; returning
    // REMOVE ends this one.
    me->idle_ = 0;
    me->drain();
    return G_SOURCE_REMOVE;
  }

  Display* dpy_;
  HotkeyHandler handler_;
  unsigned numlock_ = Mod2Mask;
  std::vector<Grab> grabs_;
  // Each entry is a keycode paired with the shortcut its press matched.
  std::vector<std::pair<unsigned, Shortcut>> held_;  // pressed and not yet released
  guint watch_ = 0;
  guint idle_ = 0;
};

}  // namespace

// Modifiers always come out in the order Ctrl, Alt, Shift, Super: {kShift|kCtrl, "KeyW"} gives
// "Ctrl+Shift+W". A code other than Escape without the "Key" prefix is shown as it is.
std::string shortcut_text(const Shortcut& s) {
  std::string out;
  if (s.mods & kCtrl) out += "Ctrl+";
  if (s.mods & kAlt) out += "Alt+";
  if (s.mods & kShift) out += "Shift+";
  if (s.mods & kSuper) out += "Super+";
  if (s.code == "Escape")
    out += "Esc";
  else if (s.code.starts_with("Key"))
    out += s.code.substr(3);
  else
    out += s.code;
  return out;
}

// An empty display_name passes nullptr, so Xlib falls back to the DISPLAY environment variable.
std::expected<std::unique_ptr<HotkeySource>, std::string> open_x11_hotkeys(HotkeyHandler handler,
                                                                           const std::string& display_name) {
  Display* dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!dpy) return std::unexpected(std::string("XOpenDisplay: cannot open the X display"));
  return std::make_unique<X11Hotkeys>(dpy, std::move(handler));
}

}  // namespace shell
