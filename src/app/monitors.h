#pragma once
// Where "main" shows: the start-up placement from SCREEN_SETTINGS (a monitor index, or an index
// with a window rectangle), the full-screen move to a monitor, and the Ctrl+S monitor switch.
// The monitor in use is kept in ActiveMonitor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/app.h"
#include "shell/window.h"

namespace app {

// SCREEN_SETTINGS, read: an index alone ("n"), an index with a rectangle ("n,x,y,w,h"; x, y
// from the monitor's corner, physical; w, h logical), a number that does not parse, or a wrong
// number of pieces.
struct ScreenIndex {
  std::size_t index;
};
struct ScreenRect {
  std::size_t index;
  std::int32_t x, y;
  std::uint32_t width, height;
};
struct ScreenUnparsable {};
struct ScreenWrongForm {};
using ScreenSettings = std::variant<ScreenIndex, ScreenRect, ScreenUnparsable, ScreenWrongForm>;

ScreenSettings parse_screen_settings(std::string_view value);

// Places "main" by SCREEN_SETTINGS from the environment; returns the monitor index in use, or
// the error of the monitor query or of a position or size call.
std::expected<std::size_t, std::string> place_window_at_startup(shell::Window& main);
// The same with the setting given (none: unset).
std::expected<std::size_t, std::string> place_window(shell::Window& main, std::optional<std::string_view> setting);

// Full screen on monitors[index]; errors: an index out of range, or the position or size call's.
std::expected<void, std::string> move_to_monitor(shell::Window& window, const std::vector<shell::Monitor>& monitors,
                                                 std::size_t index);

// Ctrl+S: "main" to the next monitor, ActiveMonitor held across the move. Outcomes are logged.
void switch_monitor(const shell::App& app);

}  // namespace app
