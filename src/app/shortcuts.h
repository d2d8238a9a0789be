#pragma once
// The operator's ten global shortcuts: monitor switch, quit, Esc shrink/restore, developer
// tools, the opening-hours override, and the events that open the page's dialogs.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/geometry.h"
#include "shell/hotkeys.h"
#include "shell/runtime.h"

namespace app {

inline constexpr std::chrono::seconds kEscRestoreAfter{30};
inline constexpr std::chrono::seconds kDevtoolsCloseAfter{60};

// The ten, in the order the handler compares them.
const std::vector<shell::Shortcut>& shortcut_table();
// The ten, in the order they are registered with the system.
const std::vector<shell::Shortcut>& shortcut_registration_order();

using HotkeyFactory = std::function<std::expected<std::unique_ptr<shell::HotkeySource>, std::string>(shell::HotkeyHandler)>;

// The shortcuts' state in the application's registry.
struct ShortcutState {
  struct Rect {
    shell::PhysicalPosition position;
    shell::PhysicalSize size;
  };

  explicit ShortcutState(HotkeyFactory factory = {}, shell::SleepFn sleep = shell::real_sleep());

  HotkeyFactory factory;   // the system's hot keys; X11 by default
  shell::SleepFn sleep;    // the pause of the Esc and DevTools timers
  std::unique_ptr<shell::HotkeySource> source;  // made by register_shortcuts (main thread)

  // Bumped by every Esc press; a restore timer acts only if no press came after its own.
  std::atomic<std::uint64_t> esc_generation{0};
  std::mutex origin_mutex;
  std::optional<shell::PhysicalPosition> saved_monitor_origin;  // of the monitor "main" shrank on
  std::mutex overlay_mutex;
  std::optional<Rect> saved_overlay_rect;  // the overlay's outer rectangle before a shrink
};

// Registers the ten keys with the system (main thread). Logs "global shortcuts registered";
// the error names what was refused.
std::expected<void, std::string> register_shortcuts(const shell::App& app);

// Runs the pressed shortcut's action; releases and unknown shortcuts do nothing.
void on_global_shortcut(const shell::App& app, const shell::Shortcut& shortcut, shell::KeyState state);

// Esc: a full-screen "main" shrinks to half its monitor, centred, for 30 s; otherwise it goes
// back to full screen.
void handle_escape(const shell::App& app);
// Ctrl+I: opens "main"'s developer tools for 60 s, or closes them.
void toggle_devtools(const shell::App& app);

}  // namespace app
