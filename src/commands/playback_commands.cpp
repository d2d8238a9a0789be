/*
 * Implements the playback commands over the shared app::Playlist and the application's optional
 * state. Each rotation command moves or reads the playlist through the playback helpers, then
 * announces the resulting current slide as an event. State that set-up provides later (database,
 * rotation cursors, the sync flag, the local server) is looked up with try_state. When it is
 * absent, the command does less or only logs. The readers of shared state turn an empty optional
 * into JSON null.
 */
#include "commands/playback_commands.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "app/boot_progress.h"
#include "cms/activation.h"
#include "commands/records.h"
#include "db/page_state.h"
#include "db/queries.h"
#include "logging/log.h"
#include "playback/hang_hold.h"
#include "playback/playlist.h"
#include "playback/slide_refresh.h"
#include "server/waiters.h"

namespace commands {

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::commands";
constexpr std::string_view kReadyToShowEvent = "qv:ready-to-show";
constexpr std::string_view kModulePrefix = "module-";
constexpr std::uint64_t kDefaultSlideDurationMs = 10000;

auto logger() { return logging::get(kTarget); }

// A signed decimal with an optional sign and digits only.
std::optional<std::int64_t> parse_id(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An id starting with "module-" names a module; a suffix that does not parse reads as module 0.
// Example: "module-7" with no stored name becomes "module 7". Any other numeric id is a message.
// An id that is neither keeps itself as its name.
PlaylistViewItem view_item(db::Db& db, const std::string& id) {
  PlaylistViewItem item{.id = id, .name = id};
  if (std::string_view(id).starts_with(kModulePrefix)) {
    const std::int64_t module = parse_id(std::string_view(id).substr(kModulePrefix.size())).value_or(0);
    item.name = db::module_name(db, module).value_or(fmt::format("module {}", module));
    item.is_module = true;
  } else if (auto message = parse_id(id)) {
    if (auto names = db::message_and_category_names(db, *message)) {
      item.name = names->name;
      item.category = names->category_name;
      item.play_all = names->play_all_messages;
    } else {
      item.name = fmt::format("message {}", *message);
    }
  }
  return item;
}

void announce_current(const shell::App& app, const app::Playlist& playlist, const PlaybackEnv& env) {
  if (auto current = playback::playlist_current(playlist)) playback::emit_set_slide(app, env.events, *current);
}

}  // namespace

void renderer_ready(const shell::App& app, const PlaybackEnv& env) {
  logger()->info("renderer ready");
  const auto* playlist = app.try_state<app::Playlist>();
  // Without a playlist there is nothing current and no rotation yet, so nothing is sent.
  if (!playlist) return;
  if (auto current = playback::playlist_current(*playlist)) {
    playback::emit_set_slide(app, env.events, *current);
    return;
  }
  const auto* synced = app.try_state<app::InitialSyncDone>();
  if (!synced || !synced->value.load()) return;
  std::optional<std::string> name;
  if (auto* db = app.try_state<db::Db>()) {
    // The lock lives only inside this block, so it is released before the boot stage and the
    // no-content event go out.
    auto lock = db->lock();
    name = playback::query_player_name(lock.conn());
  }
  app::emit_boot_progress(app, env.events, app::BootStage::ready);
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  // Null when there is no database state or no stored name.
  payload["player_name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
  if (auto sent = env.events.try_emit(playback::kNoContentEvent, payload); !sent)
    logger()->warn("renderer_ready: emit no-content: {}", sent.error());
}

std::optional<app::Slide> current_slide(app::Playlist& playlist) {
  auto slide = playback::playlist_current(playlist);
  // The page shows what it is answered here, as it shows an announcement.
  if (slide) playback::note_announced(playlist, *slide);
  return slide;
}

void next_slide(const shell::App& app, app::Playlist& playlist, const PlaybackEnv& env) {
  // Only a step that wraps past the end derives the list again.
  const bool wrapped = playback::playlist_step(playlist, +1).wrapped;
  std::optional<app::Slide> announced;
  if (wrapped) {
    // Before set-up has opened the database there is nothing to derive from.
    if (app.try_state<db::Db>() && app.try_state<app::RotationCursors>())
      announced = playback::refresh_slides(app, env.events, env.clock, playback::RefreshKind::wrap);
    else
      logger()->debug("next_slide: no database yet; the list is not derived again");
  }
  // The page puts every announcement into a fresh frame and shows the one still loading at
  // once, so announcing the slide the refresh just announced would flash a blank frame.
  auto current = playback::playlist_current(playlist);
  // Without a wrap, announced stays empty, so the current slide is always announced. After a
  // refresh it is announced only if it differs from the one the refresh sent.
  if (current && current != announced) playback::emit_set_slide(app, env.events, *current);
}

void previous_slide(const shell::App& app, app::Playlist& playlist, const PlaybackEnv& env) {
  // Stepping back never derives the list again, even when it wraps to the end.
  if (auto slide = playback::playlist_step(playlist, -1).slide) playback::emit_set_slide(app, env.events, *slide);
}

void load_playlist(const shell::App& app, app::Playlist& playlist, std::vector<app::Slide> slides,
                   const PlaybackEnv& env) {
  (void)playback::playlist_replace(playlist, std::move(slides));
  announce_current(app, playlist, env);
}

nlohmann::ordered_json get_playlist_view(db::Db& db, const app::Playlist& playlist) {
  const playback::View view = playback::playlist_view(playlist);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const app::Slide& slide : view.slides) items.push_back(to_json(view_item(db, slide.id)));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["items"] = std::move(items);
  // The position of the current slide within items, which are built in the same order as
  // view.slides.
  out["current_index"] = static_cast<std::uint64_t>(view.current);
  return out;
}

std::expected<void, std::string> ready_to_show_template(shell::EventSink& events) {
  return events.try_emit(kReadyToShowEvent, nullptr);
}

void signal_fade_complete(const shell::App& app, std::int64_t id) {
  // The page bridge's fade waiters belong to the local web server; without it nobody waits.
  if (auto* server_state = app.try_state<server::LocalServerState>()) {
    server::notify_fade_complete(*server_state, id);
    return;
  }
  logger()->debug("signal_fade_complete({}): no fade waiters", id);
}

nlohmann::ordered_json get_activation_state(const app::ActivationState& state) {
  return cms::activation_state_json(state.get());
}

// Every mode other than Kiosk reports "regular".
nlohmann::ordered_json get_mode(app::AppMode mode) { return mode == app::AppMode::Kiosk ? "kiosk" : "regular"; }

nlohmann::ordered_json get_online_status(const app::OnlineState& state) {
  const std::optional<bool> online = state.get();
  return online ? nlohmann::ordered_json(*online) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json get_boot_progress(const app::BootProgressState& state) {
  const std::optional<app::BootProgress> progress = state.get();
  return progress ? app::to_json(*progress) : nlohmann::ordered_json(nullptr);
}

std::uint64_t get_slide_duration(db::Db& db, const std::string& id) {
  return db::template_slide_duration(db, id).value_or(kDefaultSlideDurationMs);
}

}  // namespace commands
