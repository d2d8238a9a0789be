#pragma once
// The page's playback and page-state commands: the start signal, the rotation over the slide
// list, the fade hand-shake, the state readers and the per-page state in the database.
//
// No body holds two locks at once: each Playlist operation, statement function and state copy
// takes and releases its own, and events are sent after the locks are released.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_mode.h"
#include "app/managed_state.h"
#include "db/database.h"
#include "shell/app.h"
#include "shell/events.h"
#include "util/clock.h"

namespace commands {

// What the rotation needs besides the application: where events go and the time that slide
// derivation reads.
struct PlaybackEnv {
  shell::EventSink& events;
  util::Clock clock;
};

// Logs "renderer ready", then sends again what the page may have missed: the current slide, or
// (after the first completed sync, with nothing current) the "ready" boot stage and
// "qv:no-content".
void renderer_ready(const shell::App& app, const PlaybackEnv& env);

std::optional<app::Slide> current_slide(app::Playlist& playlist);
// One step forward (a wrap derives the list again first), then the current slide is announced.
void next_slide(const shell::App& app, app::Playlist& playlist, const PlaybackEnv& env);
// One step back, no new derivation; the new current slide is announced.
void previous_slide(const shell::App& app, app::Playlist& playlist, const PlaybackEnv& env);
// Replaces the list (the current slide keeps its place when it is still there) and announces the
// current slide, also when it did not change.
void load_playlist(const shell::App& app, app::Playlist& playlist, std::vector<app::Slide> slides,
                   const PlaybackEnv& env);
// {"items": [{"id","name","category","play_all","is_module"} ...], "current_index": n}.
nlohmann::ordered_json get_playlist_view(db::Db& db, const app::Playlist& playlist);

// Sends "qv:ready-to-show" with null; the send's error otherwise.
std::expected<void, std::string> ready_to_show_template(shell::EventSink& events);
// Releases the page bridge's wait for that page's fade; nothing waits without a local server.
void signal_fade_complete(const shell::App& app, std::int64_t id);

nlohmann::ordered_json get_activation_state(const app::ActivationState& state);
nlohmann::ordered_json get_mode(app::AppMode mode);
nlohmann::ordered_json get_online_status(const app::OnlineState& state);
nlohmann::ordered_json get_boot_progress(const app::BootProgressState& state);

// The stored slide duration in ms; 10000 when none is stored or the read fails.
std::uint64_t get_slide_duration(db::Db& db, const std::string& id);

}  // namespace commands
