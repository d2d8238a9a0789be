#pragma once
// What the overlay's faults do to the webview message it showed: the overlay is a stage like
// "main". A page that hung it (its web process answered no script, while it showed or when it
// left) is held out of the rotation at once; one that crashed its web process is held at its
// second crash within kOverlayCrashWindow, unless no other slide could play then. A page that
// could not load (a refused certificate, an unknown host, an HTTP error) stays hidden and is
// logged once per slide and cause; the rotation goes on with the next slide on its own time.
//
// The rule a caller must know: call on_overlay_event for the overlay window's events only.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/managed_state.h"
#include "shell/app.h"
#include "shell/window.h"
#include "util/guarded.h"

namespace playback {

inline constexpr std::chrono::minutes kOverlayCrashWindow{30};
// Past this many slides and causes told (or crashes on record), the record starts afresh.
inline constexpr std::size_t kOverlayFaultsKept = 256;

struct OverlayFaults {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::external_webview::OverlayFaults";
  struct Record {
    std::map<std::string, std::chrono::steady_clock::time_point> crashed;  // slide id: its last crash
    std::set<std::string> told;  // slide and cause of the failed loads logged
  };
  util::Guarded<Record> record;
};

// The webview message whose page the overlay showed at address: the last one announced with it.
std::optional<app::Slide> overlay_slide(const shell::App& app, std::string_view address);

// An Unresponsive, Crashed or LoadFailed event of the overlay; others are ignored.
void on_overlay_event(const shell::App& app, const shell::WindowEvent& event,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace playback
