/*
 * Builds the page's permission set from a fixed table of command families. Each command name is
 * joined with its family under the built-in prefix and granted to local pages in the main window.
 * The table is the only input, so every call produces the same set.
 */
#include "bundle/permissions.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "shell/window.h"

namespace bundle {

namespace {

// One family and its commands. The name omits the core prefix, which page_permissions adds back
// when it builds each key.
struct Family {
  std::string_view name;  // the namespace without its "core:" prefix
  std::initializer_list<std::string_view> commands;
};

// Resolved from the default sets; every window command that changes a window, every web-view
// command that creates or changes one and every global-shortcut command stay out.
const Family kGranted[] = {
    {"app",
     {"brivel_version", "bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"resources", {"close"}},
    {"log", {"log"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
      "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
};

}  // namespace

shell::PermissionSet page_permissions() {
  shell::PermissionSet set;
  // Each key is the prefix, the family, a bar, then the command: family "log" with command "log"
  // gives the built-in prefix followed by "log|log".
  for (const Family& family : kGranted)
    for (std::string_view command : family.commands)
      set.grant(fmt::format("{}{}|{}", shell::kBuiltinPrefix, family.name, command),
                shell::CommandGrant{.local_pages = true, .windows = {std::string(shell::kMainWindow)}});
  // Built afresh and returned by value on every call; nothing is cached between calls.
  return set;
}

}  // namespace bundle
