/*
 * Turns the overlay window's fault events into consequences for the webview slide it was showing.
 * overlay_slide maps an event's address back to the newest announced externalwebview slide with
 * that URL. on_overlay_event ignores other event kinds, and events with no such slide, then
 * branches: a failed load is logged once per slide and cause, a hang holds the slide out at once,
 * and a crash is timed in a per-slide map so that a second one within kOverlayCrashWindow holds
 * it. Both records sit in the shared OverlayFaults state, under its guard.
 */
#include "playback/overlay_faults.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "playback/hang_hold.h"
#include "playback/slide_refresh.h"
#include "util/quoted.h"

namespace playback {

std::optional<app::Slide> overlay_slide(const shell::App& app, std::string_view address) {
  auto* playlist = app.try_state<app::Playlist>();
  if (!playlist || address.empty()) return std::nullopt;
  return playlist->with([&](const app::SlideList& list) -> std::optional<app::Slide> {
    // Searches newest first, so a URL announced by several slides resolves to the last of them.
    for (auto it = list.announced.rbegin(); it != list.announced.rend(); ++it)
      if (it->slide.kind == app::SlideKind::externalwebview && it->slide.url == address) return it->slide;
    return std::nullopt;
  });
}

void on_overlay_event(const shell::App& app, const shell::WindowEvent& event, std::chrono::steady_clock::time_point now) {
  using Kind = shell::WindowEventKind;
  if (event.kind != Kind::Unresponsive && event.kind != Kind::Crashed && event.kind != Kind::LoadFailed) return;
  const auto slide = overlay_slide(app, event.address);
  if (!slide) return;
  (void)app.manage<OverlayFaults>();
  auto& faults = app.state<OverlayFaults>();
  if (event.kind == Kind::LoadFailed) {
    const bool first = faults.record.with([&](OverlayFaults::Record& r) {
      // The set is cleared when full rather than trimmed, so after 256 entries a fault already
      // logged may be logged again.
      if (r.told.size() >= kOverlayFaultsKept) r.told.clear();
      return r.told.insert(fmt::format("{}\n{}", slide->id, event.cause)).second;
    });
    if (first)
      logging::get("vorlinax_app_lib::playlist")
          ->warn("slide {} could not load its page {} in the overlay ({}): nothing shown; the rotation goes on",
                 slide->id, util::quoted(util::clipped(event.address)), util::clipped(event.cause));
    return;
  }
  if (event.kind == Kind::Unresponsive) {
    hold_out_overlay_slide(app, *slide, "hung the overlay");
    return;
  }
  const bool second = faults.record.with([&](OverlayFaults::Record& r) {
    auto [it, fresh] = r.crashed.try_emplace(slide->id, now);
    // Example: a crash at t0 stores t0. Another at t0+10 min counts as a second crash and erases
    // the entry, so a third crash starts over. One at t0+40 min only replaces the stored time.
    const bool again = !fresh && now - it->second <= kOverlayCrashWindow;
    if (again) r.crashed.erase(it);
    else it->second = now;
    if (r.crashed.size() > kOverlayFaultsKept) r.crashed.clear();
    return again;
  });
  if (second) {
    constexpr std::string_view what = "crashed the overlay's web process twice within 30 min";
    // Crashes may come from the machine, not the page: they never leave the screen empty.
    if (!another_slide_plays(app, slide->id)) {
      logging::get("vorlinax_app_lib::playlist")
          ->warn("slide {} {}: not held, as no other slide can play", slide->id, what);
      return;
    }
    hold_out_overlay_slide(app, *slide, what);
    return;
  }
  logging::get("vorlinax_app_lib::playlist")
      ->warn("slide {} crashed the overlay's web process; a second crash within 30 min holds it out of the rotation",
             slide->id);
}

}  // namespace playback
