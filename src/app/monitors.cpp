/*
 * Turns the SCREEN_SETTINGS text into a monitor choice and moves "main" there. place_window
 * queries the monitors and defaults to the second when there are at least two. A parsed index
 * overrides that default, clamped to the last monitor. The result is either a windowed rectangle
 * placed at once or an index handed to move_to_monitor for full screen. switch_monitor advances
 * ActiveMonitor round the list and moves the window while holding that lock.
 */
#include "app/monitors.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app/managed_state.h"
#include "logging/log.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace app {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::monitors";
auto logger() { return logging::get(kTarget); }

// Decimal digits with an optional "+" (or "-" where signed); nothing else, nothing out of range.
template <class T>
std::optional<T> parse_number(std::string_view piece) {
  // from_chars takes no '+', so a '+' is cut from piece before parsing. A '-' stays for from_chars
  // to read and passes the digit check only for signed T without a '+', so "+-3" fails.
  bool plus = !piece.empty() && piece.front() == '+';
  if (plus) piece.remove_prefix(1);
  std::string_view digits = piece;
  if (!plus && std::is_signed_v<T> && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T value{};
  // Too large a value comes back as an error rather than wrapping: "4294967296" fails for uint32.
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

ScreenSettings parse_screen_settings(std::string_view value) {
  std::vector<std::string_view> pieces;
  // Splits on every comma and trims each piece; empty pieces count, so "1,,2" is three pieces and
  // "" is one empty piece that fails to parse.
  for (std::size_t start = 0;;) {
    std::size_t comma = value.find(',', start);
    pieces.push_back(util::trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() == 1) {
    auto index = parse_number<std::size_t>(pieces[0]);
    if (!index) return ScreenUnparsable{};
    return ScreenIndex{*index};
  }
  if (pieces.size() == 5) {
    auto index = parse_number<std::size_t>(pieces[0]);
    auto x = parse_number<std::int32_t>(pieces[1]);
    auto y = parse_number<std::int32_t>(pieces[2]);
    auto w = parse_number<std::uint32_t>(pieces[3]);
    auto h = parse_number<std::uint32_t>(pieces[4]);
    if (!index || !x || !y || !w || !h) return ScreenUnparsable{};
    return ScreenRect{*index, *x, *y, *w, *h};
  }
  return ScreenWrongForm{};
}

std::expected<void, std::string> move_to_monitor(shell::Window& window, const std::vector<shell::Monitor>& monitors,
                                                 std::size_t index) {
  if (index >= monitors.size())
    return std::unexpected(fmt::format("move_to_monitor: monitor {} out of range ({} monitors)", index, monitors.size()));
  const shell::Monitor& m = monitors[index];
  // Leaving full screen first makes it take effect on the target monitor.
  (void)window.set_fullscreen(false);
  // A failed position or size call returns early and leaves the window out of full screen.
  if (auto r = window.set_position(m.position); !r) return r;
  if (auto r = window.set_size(m.size); !r) return r;
  (void)window.set_fullscreen(true);
  logger()->info("window moved to monitor {} ({}x{} @ {},{})", index, m.size.width, m.size.height, m.position.x,
                 m.position.y);
  return {};
}

std::expected<std::size_t, std::string> place_window(shell::Window& main, std::optional<std::string_view> setting) {
  auto monitors = main.available_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  if (monitors->empty()) {
    logger()->warn("no monitors reported; leaving window where it is");
    return 0;
  }
  const std::size_t last = monitors->size() - 1;
  // With no usable setting, the second monitor is the default when there are two or more.
  std::size_t index = monitors->size() >= 2 ? 1 : 0;

  // A setting that isn't valid UTF-8 is treated like an absent one.
  if (setting && util::valid_utf8(*setting)) {
    ScreenSettings parsed = parse_screen_settings(*setting);
    if (auto* only = std::get_if<ScreenIndex>(&parsed)) {
      // An index past the end is clamped, not rejected: "7" with 2 monitors picks monitor 1.
      index = std::min(only->index, last);
    } else if (auto* rect = std::get_if<ScreenRect>(&parsed)) {
      index = std::min(rect->index, last);
      const shell::Monitor& m = (*monitors)[index];
      (void)main.set_fullscreen(false);
      (void)main.set_decorations(true);
      (void)main.set_resizable(true);
      // The rectangle's x and y are offsets from the chosen monitor's corner, added with
      // saturation. The window stays out of full screen, decorated and resizable.
      shell::PhysicalPosition at{shell::add_saturating(m.position.x, rect->x),
                                 shell::add_saturating(m.position.y, rect->y)};
      if (auto r = main.set_position(at); !r) return std::unexpected(r.error());
      if (auto r = main.set_logical_size({double(rect->width), double(rect->height)}); !r)
        return std::unexpected(r.error());
      logger()->info("window placed at monitor {} rect {}x{}+{}+{}", index, rect->width, rect->height, rect->x, rect->y);
      return index;
    } else if (std::holds_alternative<ScreenWrongForm>(parsed)) {
      logger()->warn("SCREEN_SETTINGS={} not in 'n' or 'n,x,y,w,h' form", util::quoted(*setting));
    }
  }
  if (auto r = move_to_monitor(main, *monitors, index); !r) return std::unexpected(r.error());
  return index;
}

std::expected<std::size_t, std::string> place_window_at_startup(shell::Window& main) {
  const char* value = std::getenv("SCREEN_SETTINGS");
  return place_window(main, value ? std::optional<std::string_view>(value) : std::nullopt);
}

void switch_monitor(const shell::App& app) {
  auto main = shell::get_window(app, shell::kMainWindow);
  if (!main) return;
  auto monitors = main->available_monitors();
  if (!monitors) {
    logger()->warn("available_monitors failed: {}", monitors.error());
    return;
  }
  if (monitors->size() < 2) {
    logger()->info("Ctrl+S ignored: only one monitor");
    return;
  }
  // Held across the move, so two presses do not interleave.
  app.state<ActiveMonitor>().with([&](std::size_t& active) {
    // Wraps round: with 3 monitors, 2 goes to 0. ActiveMonitor advances even when the move fails.
    active = (active + 1) % monitors->size();
    if (auto r = move_to_monitor(*main, *monitors, active); !r) logger()->warn("monitor switch failed: {}", r.error());
  });
}

}  // namespace app
