/*
 * Logs each dialog a page asked for, once per asker and dialog kind. asker names the source. In
 * the overlay, it is the slide found from the URL in ExternalWebviewState through overlay_slide.
 * In main, it is the slides running there. Otherwise it is the window. The record of what was
 * already told lives in the shared PageDialogLog state.
 */
#include "playback/page_dialog_log.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "app/external_webview.h"
#include "playback/hang_hold.h"
#include "playback/overlay_faults.h"
#include "util/quoted.h"

namespace playback {

namespace {

// Which page asked: the slides running in "main", or the window.
std::string asker(const shell::App& app, std::string_view window) {
  if (window == app::kOverlayWindow) {
    auto* state = app.try_state<app::ExternalWebviewState>();
    const auto shown = state ? state->with([](const app::ExternalWebview& s) { return s.url; }) : std::nullopt;
    // With no state, no URL or no matching slide, the overlay falls through to the generic window
    // wording below.
    if (auto slide = shown ? overlay_slide(app, *shown) : std::nullopt) return fmt::format("slide {}", slide->id);
  }
  if (window != shell::kMainWindow) return fmt::format("a page in window {}", window);
  const auto running = running_slides(app);
  if (running.empty()) return "the player page";
  std::string out;
  // Example: running slides {"4", "9"} give "slide 4 or slide 9".
  for (const std::string& id : running) out += fmt::format("{}slide {}", out.empty() ? "" : " or ", id);
  return out;
}

}  // namespace

void log_page_dialog(const shell::App& app, std::string_view window, const shell::PageDialog& dialog) {
  (void)app.manage<PageDialogLog>();
  const std::string who = asker(app, window);
  const std::string_view kind = shell::page_dialog_name(dialog.kind);
  const bool first = app.state<PageDialogLog>().told.with([&](std::set<std::string>& told) {
    if (told.size() >= kDialogsTold) told.clear();
    // The key holds no dialog text, so the same asker asking the same kind with new words stays
    // silent. At kDialogsTold keys the set is cleared before the insert.
    return told.insert(fmt::format("{}\n{}", who, kind)).second;
  });
  if (!first) return;
  auto log = logging::get("vorlinax_app_lib::playlist");
  // Print, Download and Login have their own wording; every other kind takes the generic line
  // naming the kind and the text.
  if (dialog.kind == shell::PageDialogKind::Print)
    log->warn("{} asked to print: refused, nothing shown", who);
  else if (dialog.kind == shell::PageDialogKind::Download)
    log->warn("{} asked for a download of {}: refused, nothing written", who, util::quoted(dialog.text));
  else if (dialog.kind == shell::PageDialogKind::Login)
    log->warn("{} met a server asking for a login ({}): refused, nothing shown", who, util::quoted(dialog.text));
  else
    log->warn("{} asked for a dialog ({}) saying {}: answered at once, nothing shown", who, kind,
              util::quoted(dialog.text));
}

}  // namespace playback
