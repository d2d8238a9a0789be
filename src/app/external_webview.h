#pragma once
// The overlay "external": a second top-level web view laid over "main"'s slide area to show an
// external web page. Created hidden at set-up; the page's commands show, reload and destroy
// (hide) it, each run on the main thread and waited for at most 5 s. It gets neither the page
// bridge nor events. It comes on screen only once its page has painted: a page that loads,
// fails to load, hangs or crashes leaves the player page's screen under it as it was.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "shell/window.h"

namespace app {

// The overlay's window label.
inline constexpr std::string_view kOverlayWindow = "external";

// Where and what to show; x, y from "main"'s outer top-left corner, all logical pixels.
struct ShowOptions {
  std::string url;
  std::optional<std::string> user_agent;  // accepted, not used
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ShowResult {
  std::uint64_t token = 0;
  bool reused = false;
};

// {"token": ..., "reused": ...} in that order.
nlohmann::ordered_json to_json(const ShowResult& result);

// Hidden, 1 x 1 at (-32000, -32000), borderless, always on top, unfocused, off the taskbar,
// revealed only once painted.
shell::WindowSettings overlay_window_settings();

// Creates the overlay unless it exists. Error: "preinit build failed: {}".
std::expected<void, std::string> preinit_external_webview(const shell::App& app);

// The operations themselves, on the main thread. Only http and https pages are shown.
std::expected<ShowResult, std::string> show_overlay(const shell::App& app, const ShowOptions& options);
std::expected<void, std::string> reload_overlay(const shell::App& app);
std::expected<void, std::string> destroy_overlay(const shell::App& app);

// Whether the overlay holds a page: a player page loaded again (its web process ended) learns
// that an overlay it did not show is up.
bool overlay_shown(const shell::App& app);

// What the page's commands call: the operation handed to the main thread and waited for at
// most timeout. Errors besides the operation's own: "run_on_main dispatch failed: {}",
// "main-thread call timed out".
std::expected<ShowResult, std::string> show_external_webview(const shell::App& app, const ShowOptions& options,
                                                             std::chrono::milliseconds timeout = shell::kMainCallTimeout);
std::expected<void, std::string> reload_external_webview(const shell::App& app,
                                                         std::chrono::milliseconds timeout = shell::kMainCallTimeout);
std::expected<void, std::string> destroy_external_webview(const shell::App& app,
                                                          std::chrono::milliseconds timeout = shell::kMainCallTimeout);

}  // namespace app
