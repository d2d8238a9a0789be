#pragma once
// The slide list of the process and its cursor (app::Playlist), its four operations, the JSON
// form of a Slide, and the announcement of a slide to the pages ("qv:set-slide").
//
// Every operation holds the Playlist's lock for its own duration only and returns copies; none
// emits anything. Callers announce with emit_set_slide after the operation, never under a lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/managed_state.h"
#include "shell/app.h"
#include "shell/events.h"

namespace playback {

inline constexpr std::string_view kSetSlideEvent = "qv:set-slide";

std::string_view slide_kind_name(app::SlideKind kind);

// {"id","url","kind","duration_ms"(null when absent)[,"pages" only when present]} in that order.
nlohmann::ordered_json to_json(const app::Slide& slide);

// A Slide from an object (unknown keys ignored) or an array [id, url, kind, duration_ms(, pages)];
// "kind" is a name or {name: null}; duration_ms and pages may be null or missing. Errors are the
// JSON reader's texts with their path.
std::expected<app::Slide, std::string> slide_from_json(const nlohmann::json& value);
// A whole list (the argument of load_playlist): the first bad element fails the whole list.
std::expected<std::vector<app::Slide>, std::string> slides_from_json(const nlohmann::json& value);

// Installs a new list, less the slides held out (hang_hold.h). The slide that was playing stays
// current (at its new index, the first with its id) when it is still there; otherwise the
// cursor goes to 0 and the result is true (also when the old list was empty): the caller then
// announces the new current slide. keep_playing: a slide playing now that is not in the new
// list stays in it, current, where it stood (before the first slide that followed it and is
// still there), so it plays to the end of its showing and the rotation goes on after it.
// from_start (a round begins: at a wrap, or when the list starts again): the cursor goes to 0
// whatever the list, and the result tells whether the slide there is another than the one that
// was current.
bool playlist_replace(app::Playlist& playlist, std::vector<app::Slide> slides, bool keep_playing = false,
                      bool from_start = false);

struct Step {
  std::optional<app::Slide> slide;  // none for an empty list
  bool wrapped = false;             // a single step crossed the end or the start
};

// Moves the cursor by delta around the list (Euclidean remainder).
Step playlist_step(app::Playlist& playlist, std::int32_t delta);

std::optional<app::Slide> playlist_current(const app::Playlist& playlist);

struct View {
  std::vector<app::Slide> slides;
  std::size_t current = 0;
};
View playlist_view(const app::Playlist& playlist);

// Notes that the player page was told to show slide at `at` (an announcement or the answer to
// its current_slide call); the last kAnnouncedKept are kept, to tell which slide a page that
// stopped answering was showing.
inline constexpr std::size_t kAnnouncedKept = 64;
void note_announced(app::Playlist& playlist, const app::Slide& slide,
                    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

// Notes a slide the page reports putting in (report_stage) as shown in this round; only one
// announced to it counts.
void note_put_in(app::Playlist& playlist, const std::string& id);
// The same for an outside page, which the page hands to the overlay window rather than putting
// it on its stage: the external slide last announced with that address.
void note_overlay_shown(app::Playlist& playlist, std::string_view url);

// Sends "qv:set-slide" with the slide's JSON, and "cut": true when the slide must come in alone
// (plays_apart, hang_hold.h), (a failure logs "emit set_slide failed: {}"), then
// in every case the "ready" boot stage. The slide is noted as announced when the app has a
// Playlist.
void emit_set_slide(const shell::App& app, const app::Slide& slide);
void emit_set_slide(const shell::App& app, shell::EventSink& sink, const app::Slide& slide);

}  // namespace playback
