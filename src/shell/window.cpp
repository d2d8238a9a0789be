/*
 * Shared helpers for every window backend: it finds the autoplay switch among browser switches,
 * names page dialogs for messages, turns logical position and size into physical ones, and looks
 * up the window layer in the application's state registry, answering null when none is registered.
 */
#include "shell/window.h"

namespace shell {

bool allows_autoplay(std::string_view browser_args) {
  std::size_t pos = 0;
  while (pos < browser_args.size()) {
    std::size_t end = browser_args.find(' ', pos);
    if (end == std::string_view::npos) end = browser_args.size();
    // Tokens split on single spaces must equal the switch exactly, so a longer switch that merely
    // starts with it does not count.
    if (browser_args.substr(pos, end - pos) == kAutoplaySwitch) return true;
    pos = end + 1;
  }
  return false;
}

std::string_view page_dialog_name(PageDialogKind kind) {
  switch (kind) {
    case PageDialogKind::Alert: return "alert";
    case PageDialogKind::Confirm: return "confirm";
    case PageDialogKind::Prompt: return "prompt";
    case PageDialogKind::BeforeUnload: return "leave-page question";
    case PageDialogKind::Print: return "print";
    case PageDialogKind::Login: return "login";
    case PageDialogKind::Download: return "download";
  }
  // Reached only for a value outside the named kinds.
  return "dialog";
}

WinStatus Window::set_logical_position(LogicalPosition p) {
  return set_position(to_physical(p, scale_factor().value_or(1.0)));
}

WinStatus Window::set_logical_size(LogicalSize s) {
  return set_size(to_physical(s, scale_factor().value_or(1.0)));
}

std::shared_ptr<WindowManager> window_manager(const App& app) {
  auto* state = app.try_state<WindowsState>();
  return state ? state->manager : nullptr;
}

std::shared_ptr<Window> get_window(const App& app, std::string_view label) {
  auto manager = window_manager(app);
  return manager ? manager->get(label) : nullptr;
}

}  // namespace shell
