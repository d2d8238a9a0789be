/*
 * Handles the player's global hot keys. register_shortcuts opens one hot key source per
 * ShortcutState and grabs the keys in a fixed order. Each press reaches on_global_shortcut, which
 * either sends a null-payload event to the page or acts on the windows. Esc toggles "main" between
 * full screen and a centred half-size window. It saves the monitor origin and overlay rectangle in
 * ShortcutState so a manual or timed restore can undo it.
 */
#include "app/shortcuts.h"

#include <fmt/format.h>

#include "app/app_mode.h"
#include "app/external_webview.h"
#include "app/hours.h"
#include "app/monitors.h"
#include "logging/log.h"
#include "shell/page_host.h"
#include "shell/window.h"

namespace app {

namespace {

using shell::kCtrl;
using shell::kShift;
using shell::Shortcut;

auto logger() { return logging::get("vorlinax_app_lib::shortcuts"); }

const Shortcut kCtrlS{kCtrl, "KeyS"};
const Shortcut kCtrlQ{kCtrl, "KeyQ"};
const Shortcut kEsc{0, "Escape"};
const Shortcut kCtrlE{kCtrl, "KeyE"};
const Shortcut kCtrlR{kCtrl, "KeyR"};
const Shortcut kCtrlD{kCtrl, "KeyD"};
const Shortcut kCtrlI{kCtrl, "KeyI"};
const Shortcut kCtrlL{kCtrl, "KeyL"};
const Shortcut kCtrlH{kCtrl, "KeyH"};
const Shortcut kCtrlShiftW{kCtrl | kShift, "KeyW"};

ShortcutState& shortcut_state(const shell::App& app) {
  app.manage<ShortcutState>();  // keeps the one already there
  return app.state<ShortcutState>();
}

void restore_main_fullscreen(const shell::App& app, shell::Window& main) {
  std::optional<shell::PhysicalPosition> origin;
  {
    auto& st = shortcut_state(app);
    std::lock_guard lock(st.origin_mutex);
    // Copied out so the mutex is not held across the window calls.
    origin = st.saved_monitor_origin;
  }
  // One pixel inside the monitor it shrank on, so the window counts as on that monitor.
  if (origin) (void)main.set_position({shell::add_saturating(origin->x, 1), shell::add_saturating(origin->y, 1)});
  // If the monitors or the current monitor can't be read, full screen is switched on wherever the
  // window is.
  auto monitors = main.available_monitors();
  auto current = main.current_monitor();
  if (!monitors || !current || !*current || monitors->empty()) {
    (void)main.set_fullscreen(true);
    return;
  }
  std::size_t index = 0;
  // The current monitor is matched by position; with no match, index 0 is used.
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    if ((*monitors)[i].position == (*current)->position) {
      index = i;
      break;
    }
  }
  (void)move_to_monitor(main, *monitors, index);
}

void restore_overlay_geometry(const shell::App& app) {
  std::optional<ShortcutState::Rect> rect;
  {
    auto& st = shortcut_state(app);
    std::lock_guard lock(st.overlay_mutex);
    // Taken and cleared, so a later restore leaves the overlay alone unless Esc has saved a
    // rectangle again.
    rect = std::exchange(st.saved_overlay_rect, std::nullopt);
  }
  if (!rect) return;
  auto overlay = shell::get_window(app, kOverlayWindow);
  if (!overlay) return;
  (void)overlay->set_size(rect->size);
  (void)overlay->set_position(rect->position);
}

void auto_restore_fullscreen(const shell::App& app) {
  auto main = shell::get_window(app, shell::kMainWindow);
  if (!main) return;
  auto fullscreen = main->is_fullscreen();
  // Acts only if "main" is known to be windowed; a failed query or a full-screen window leaves
  // everything as it is.
  if (!fullscreen || *fullscreen) return;
  restore_main_fullscreen(app, *main);
  restore_overlay_geometry(app);
  logger()->info("Esc: auto-restored fullscreen after 30s");
}

shell::Task<void> esc_restore_timer(shell::App app, shell::SleepFn sleep, std::uint64_t generation) {
  co_await sleep(kEscRestoreAfter);
  // Every Esc press bumps esc_generation, so a timer from an earlier press finds a newer number
  // and ends without restoring.
  if (shortcut_state(app).esc_generation.load() != generation) co_return;
  if (auto windows = shell::window_manager(app)) (void)windows->post([app] { auto_restore_fullscreen(app); });
}

shell::Task<void> devtools_auto_close(shell::App app, shell::SleepFn sleep) {
  co_await sleep(kDevtoolsCloseAfter);
  // The window calls wait for the main thread: keep that wait off the task workers. The
  // closure captures by reference: g++ 12 destroys a co_await operand's closure twice.
  co_await app.runtime().blocking([&app] {
    auto main = shell::get_window(app, shell::kMainWindow);
    if (!main) return;
    auto open = main->is_devtools_open();
    if (!open || !*open) return;
    (void)main->close_devtools();
    logger()->info("Ctrl+I: DevTools auto-closed");
  });
}

// An event with the payload null to the player page; a failure is dropped.
void send(const shell::App& app, std::string_view event) { (void)shell::event_sink(app).try_emit(event, nullptr); }

void quit(const shell::App& app) {
  // In kiosk mode the page is asked to confirm; otherwise the program exits at once with code 0.
  if (app.state<AppMode>() == AppMode::Kiosk) {
    logger()->info("Ctrl+Q: kiosk mode → asking for confirmation");
    send(app, "qv:quit-request");
    return;
  }
  logger()->info("Ctrl+Q: exiting");
  if (auto windows = shell::window_manager(app)) windows->exit(0);
}

}  // namespace

ShortcutState::ShortcutState(HotkeyFactory f, shell::SleepFn s) : factory(std::move(f)), sleep(std::move(s)) {}

const std::vector<Shortcut>& shortcut_table() {
  // Both tables hold the same ten shortcuts; the registration order puts Esc last.
  static const std::vector<Shortcut> table = {kCtrlS, kCtrlQ, kEsc,   kCtrlE, kCtrlR,
                                              kCtrlD, kCtrlI, kCtrlL, kCtrlH, kCtrlShiftW};
  return table;
}

const std::vector<Shortcut>& shortcut_registration_order() {
  static const std::vector<Shortcut> order = {kCtrlS, kCtrlQ, kCtrlR, kCtrlD,      kCtrlI,
                                              kCtrlE, kCtrlL, kCtrlH, kCtrlShiftW, kEsc};
  return order;
}

std::expected<void, std::string> register_shortcuts(const shell::App& app) {
  auto& st = shortcut_state(app);
  if (!st.source) {
    // The hot key source lives in the registry: a strong handle here would keep it alive for ever.
    shell::HotkeyHandler handler = [weak = shell::WeakApp(app)](const Shortcut& s, shell::KeyState k) {
      if (auto app = weak.lock()) on_global_shortcut(*app, s, k);
    };
    // A factory given to ShortcutState takes the place of the X11 source. If opening fails, source
    // stays empty and a later call tries again.
    auto source = st.factory ? st.factory(std::move(handler)) : shell::open_x11_hotkeys(std::move(handler));
    if (!source) return std::unexpected(source.error());
    st.source = std::move(*source);
  }
  // The keys are grabbed on every call, even when the source already existed.
  if (auto grabbed = st.source->register_all(shortcut_registration_order()); !grabbed) return grabbed;
  logger()->info("global shortcuts registered");
  return {};
}

void on_global_shortcut(const shell::App& app, const Shortcut& shortcut, shell::KeyState state) {
  // Only presses act; every other key state is ignored.
  if (state != shell::KeyState::Pressed) return;
  if (shortcut == kCtrlS) {
    switch_monitor(app);
  } else if (shortcut == kCtrlQ) {
    quit(app);
  } else if (shortcut == kEsc) {
    handle_escape(app);
  } else if (shortcut == kCtrlE) {
    send(app, "qv:open-env");
  } else if (shortcut == kCtrlR) {
    send(app, "qv:reset-request");
  } else if (shortcut == kCtrlD) {
    send(app, "qv:debug");
  } else if (shortcut == kCtrlI) {
    toggle_devtools(app);
  } else if (shortcut == kCtrlL) {
    send(app, "qv:playlist-overlay");
  } else if (shortcut == kCtrlH) {
    send(app, "qv:hours-dialog");
  } else if (shortcut == kCtrlShiftW) {
    logger()->info("Ctrl+Shift+W: engaging hours override");
    engage_hours_override(app);
  }
}

void handle_escape(const shell::App& app) {
  auto main = shell::get_window(app, shell::kMainWindow);
  if (!main) return;
  auto& st = shortcut_state(app);
  auto fullscreen = main->is_fullscreen();
  // Bumped on every Esc, a restore included, which cancels any pending auto-restore timer.
  const std::uint64_t generation = ++st.esc_generation;
  // Only a window known to be windowed is restored; if the query fails, the window is shrunk as if
  // it were full screen.
  if (fullscreen && !*fullscreen) {
    restore_main_fullscreen(app, *main);
    restore_overlay_geometry(app);
    logger()->info("Esc: restored fullscreen");
    return;
  }

  auto monitor = main->current_monitor();
  // Falls back to the primary monitor; with neither, Esc only bumps the generation.
  if (!monitor || !*monitor) monitor = main->primary_monitor();
  if (!monitor || !*monitor) return;
  const shell::Monitor m = **monitor;
  {
    std::lock_guard lock(st.origin_mutex);
    st.saved_monitor_origin = m.position;
  }
  // Half the monitor's size, offset a quarter on each axis: a 1920x1080 monitor at 0,0 gives
  // 960x540 at 480,270.
  const shell::PhysicalSize half{m.size.width / 2, m.size.height / 2};
  const shell::PhysicalPosition centred{shell::add_saturating(m.position.x, m.size.width / 4),
                                        shell::add_saturating(m.position.y, m.size.height / 4)};
  (void)main->set_fullscreen(false);
  (void)main->set_size(half);
  (void)main->set_position(centred);
  logger()->info("Esc: shrunk to {}x{} on monitor at ({},{}) (auto-restore in 30s)", half.width, half.height,
                 m.position.x, m.position.y);

  // Stays empty when the overlay is hidden or its rectangle can't be read. It is stored anyway, so
  // the restore then leaves the overlay untouched.
  std::optional<ShortcutState::Rect> overlay_rect;
  auto overlay = shell::get_window(app, kOverlayWindow);
  if (overlay) {
    auto visible = overlay->is_visible();
    if (visible && *visible) {
      auto pos = overlay->outer_position();
      auto size = overlay->outer_size();
      if (pos && size) overlay_rect = ShortcutState::Rect{*pos, *size};
      (void)overlay->set_size(half);
      (void)overlay->set_position(centred);
    }
  }
  {
    std::lock_guard lock(st.overlay_mutex);
    st.saved_overlay_rect = overlay_rect;
  }
  // The timer carries this press's generation and restores after kEscRestoreAfter only if no newer
  // Esc came.
  app.runtime().spawn("esc_restore_timer", esc_restore_timer(app, st.sleep, generation));
}

void toggle_devtools(const shell::App& app) {
  auto main = shell::get_window(app, shell::kMainWindow);
  if (!main) return;
  auto open = main->is_devtools_open();
  // A failed query counts as closed, so the press opens DevTools.
  if (open && *open) {
    (void)main->close_devtools();
    logger()->info("Ctrl+I: DevTools closed");
    return;
  }
  (void)main->open_devtools();
  logger()->info("Ctrl+I: DevTools opened (auto-close in 60s)");
  // Each open spawns its own auto-close. That timer closes DevTools if they are open when it
  // fires, even if they were closed and reopened in between.
  app.runtime().spawn("devtools_auto_close", devtools_auto_close(app, shortcut_state(app).sleep));
}

}  // namespace app
