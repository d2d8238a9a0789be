/*
 * Rebuilds the slide list from the database and the files under "slides", swaps it into the shared
 * playlist, and reports the result through an event sink. Slides are derived while the rotation
 * cursors are held, so module cursors advance under that state's guard. A changed playlist
 * announces its current slide. An empty playlist after the first sync reports readiness and sends
 * a no-content event carrying the player's name.
 */
#include "sync/slide_refresh.h"

#include <nlohmann/json.hpp>

#include "app/boot_progress.h"
#include "app/managed_state.h"
#include "db/statement.h"
#include "os/folders.h"
#include "playback/derive.h"
#include "playback/playlist.h"
#include "shell/log.h"
#include "shell/page_host.h"

namespace content_sync {

namespace {

auto logger() { return shell::log::get("vorlinax_app_lib::sync"); }

}  // namespace

// Only the Player row with Id 1 is read; a missing row, a NULL name or a failed query all give
// none.
std::optional<std::string> query_player_name(SQLite::Database& conn) {
  auto name = db::run([&]() -> std::optional<std::string> {
    SQLite::Statement st(conn, "SELECT Name FROM Player WHERE Id = 1");
    if (!st.executeStep()) return std::nullopt;
    return db::read_opt_text(st, 0);
  });
  return name ? *name : std::nullopt;
}

std::optional<app::Slide> refresh_slides(const shell::App& app) {
  return refresh_slides(app, shell::event_sink(app), util::system_clock());
}

std::optional<app::Slide> refresh_slides(const shell::App& app, shell::EventSink& sink, const util::Clock& clock) {
  db::Db& db = app.state<db::Db>();
  auto data = os::app_data_dir();
  if (!data) {
    logger()->warn("refresh_slides: no app_data_dir: {}", data.error());
    return std::nullopt;
  }
  const auto slides_dir = *data / "slides";

  auto slides = app.state<app::RotationCursors>().with([&](std::map<std::int64_t, std::uint64_t>& cursors) {
    const auto* duration = app.try_state<app::ModuleDuration>();
    // Without a configured duration, modules use kDefaultSeconds.
    const std::uint64_t module_seconds = duration ? duration->get() : app::ModuleDuration::kDefaultSeconds;
    return playback::derive_slides(db, slides_dir, cursors, module_seconds, clock);
  });

  auto& playlist = app.state<app::Playlist>();
  std::optional<app::Slide> announced;
  // A slide is announced only when the replacement reports a change, so an unchanged list sends no
  // event.
  if (playback::playlist_replace(playlist, std::move(slides))) {
    announced = playback::playlist_current(playlist);
    if (announced) playback::emit_set_slide(app, sink, *announced);
  }

  const auto* synced = app.try_state<app::InitialSyncDone>();
  // The no-content notice waits for the first full sync, so a start with an empty database does
  // not show it early.
  if (synced && synced->value.load() && !playback::playlist_current(playlist)) {
    app::emit_boot_progress(app, sink, app::BootStage::ready);
    std::optional<std::string> name;
    {
      // The lock is scoped to the name query and is released before any event is sent.
      auto lock = db.lock();
      name = query_player_name(lock.conn());
    }
    nlohmann::ordered_json payload;
    // A missing name is sent as JSON null.
    payload["player_name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    if (auto sent = sink.try_emit(kNoContentEvent, payload); !sent) logger()->warn("emit no-content: {}", sent.error());
  }
  return announced;
}

}  // namespace content_sync
