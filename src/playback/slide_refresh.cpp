#include "playback/slide_refresh.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/boot_progress.h"
#include "app/managed_state.h"
#include "db/statement.h"
#include "logging/log.h"
#include "os/folders.h"
#include "playback/derive.h"
#include "playback/hang_hold.h"
#include "playback/playlist.h"
#include "server/local_server.h"
#include "shell/page_host.h"

namespace playback {

namespace {

auto logger() { return logging::get("vorlinax_app_lib::sync"); }

// The slides of list whose page is still on disk; modules and outside pages stay as they are.
std::vector<app::Slide> still_playable(const std::vector<app::Slide>& list, const std::filesystem::path& slides_dir) {
  std::vector<app::Slide> out;
  const std::string origin = std::string(server::LOCAL_ORIGIN) + "/";
  for (const app::Slide& slide : list) {
    if (slide.url.starts_with(origin) && !slide.url.starts_with(origin + "modules/")) {
      std::error_code ec;
      const auto file = slide_file(slides_dir, slide.url);
      if (!file || !std::filesystem::exists(*file, ec)) continue;
    }
    out.push_back(slide);
  }
  return out;
}

// Whether slide id stays in list once the held slides are taken out.
bool plays_in(const std::vector<app::Slide>& list, const std::string& id, const std::vector<std::string>& held) {
  return std::ranges::find(held, id) == held.end() &&
         std::ranges::any_of(list, [&](const app::Slide& s) { return s.id == id; });
}

// The ids of the slides held out now.
std::vector<std::string> holding_ids(const app::SlideList& list) {
  std::vector<std::string> out;
  for (const app::HeldSlide& h : list.held)
    if (h.holding) out.push_back(h.slide.id);
  return out;
}

std::uint64_t module_seconds_of(const shell::App& app) {
  const auto* duration = app.try_state<app::ModuleDuration>();
  return duration ? duration->get() : app::ModuleDuration::kDefaultSeconds;
}

}  // namespace

std::optional<std::string> query_player_name(SQLite::Database& conn) {
  auto name = db::run([&]() -> std::optional<std::string> {
    SQLite::Statement st(conn, "SELECT Name FROM Player WHERE Id = 1");
    if (!st.executeStep()) return std::nullopt;
    return db::read_opt_text(st, 0);
  });
  return name ? *name : std::nullopt;
}

bool another_slide_plays(const shell::App& app, const std::string& held_id) {
  auto* playlist = app.try_state<app::Playlist>();
  if (!playlist) return false;
  std::vector<std::string> held;
  bool in_list = false;
  playlist->with([&](const app::SlideList& list) {
    held = holding_ids(list);
    in_list = std::ranges::any_of(list.slides, [&](const app::Slide& s) { return s.id != held_id; });
  });
  if (in_list) return true;
  held.push_back(held_id);
  auto* db = app.try_state<db::Db>();
  auto* rotation = app.try_state<app::RotationCursors>();
  auto data = os::app_data_dir();
  if (!db || !rotation || !data) return false;
  // On a copy of the cursors: a look, not a derivation that moves a category on.
  app::RotationMap cursors = rotation->with([](const app::RotationMap& m) { return m; });
  const auto slides_dir = *data / "slides";
  auto slides = playback::derive_slides(*db, slides_dir, cursors, module_seconds_of(app), util::system_clock(), held,
                                        nullptr, Round::goes_on);
  // The held leave a list as it is installed.
  std::erase_if(slides, [&](const app::Slide& s) { return std::ranges::find(held, s.id) != held.end(); });
  return !still_playable(slides, slides_dir).empty();
}

std::optional<app::Slide> refresh_slides(const shell::App& app, RefreshKind kind) {
  return refresh_slides(app, shell::event_sink(app), util::system_clock(), kind);
}

std::optional<app::Slide> refresh_slides(const shell::App& app, shell::EventSink& sink, const util::Clock& clock,
                                         RefreshKind kind) {
  db::Db& db = app.state<db::Db>();
  auto data = os::app_data_dir();
  if (!data) {
    logger()->warn("refresh_slides: no app_data_dir: {}", data.error());
    return std::nullopt;
  }
  const auto slides_dir = *data / "slides";

  auto& playlist = app.state<app::Playlist>();
  // A slide plays once the page reports it in; before (at a start, while the page loads again)
  // it is only announced, and a recheck drops it like any other change.
  const std::vector<std::string> running = running_slides(app);
  // An outside page plays in the overlay window, not on the page's stage.
  const auto* overlay = app.try_state<app::ExternalWebviewState>();
  const std::optional<std::string> overlay_url =
      overlay ? overlay->with([](const app::ExternalWebview& w) { return w.url; }) : std::nullopt;
  std::vector<std::string> held;
  std::optional<std::string> current;
  Showings seen;
  playlist.with([&](const app::SlideList& list) {
    held = holding_ids(list);
    if (list.index < list.slides.size()) {
      const app::Slide& now = list.slides[list.index];
      current = now.id;
      const bool put_in = now.kind == app::SlideKind::externalwebview
                              ? overlay_url == now.url
                              : std::ranges::find(running, now.id) != running.end();
      if (put_in) seen.playing = current;
    }
    seen.shown = list.round;
  });
  auto* way = app.try_state<PassUnderWay>();
  seen.files_coming = way && way->passes.load() > 0;
  bool pinned = false, restart = false;
  const bool keep_playing = kind == RefreshKind::recheck && seen.playing;  // unless pins take over
  app.manage<LastDerivation>();
  auto& last = app.state<LastDerivation>();
  auto slides = app.state<app::RotationCursors>().with([&](app::RotationMap& cursors) {
    const std::uint64_t module_seconds = module_seconds_of(app);
    // Under the cursors' lock, which orders the derivations: marks come in their order.
    const util::SysTime at = clock();
    bool was_pinned = false;
    last.mark.with([&](LastDerivation::Mark& m) {
      ++m.count;
      m.at = at;
      was_pinned = m.pinned;
    });
    const auto note_pinned = [&] { last.mark.with([&](LastDerivation::Mark& m) { m.pinned = pinned; }); };
    // A category goes on past the turns the page showed, whatever list it showed them in; a
    // page that told nothing of the round leaves each to go on.
    if (kind == RefreshKind::wrap) {
      auto out = playback::derive_slides(db, slides_dir, cursors, module_seconds, clock, held, &pinned,
                                         seen.shown.empty() ? Round::wraps : Round::starts_again, seen);
      note_pinned();
      return out;
    }
    const app::RotationMap before = cursors;
    auto out =
        playback::derive_slides(db, slides_dir, cursors, module_seconds, clock, held, &pinned, Round::goes_on, seen);
    // A category named by two items or more has turns on both sides of the pin's place: moving
    // them all on would pass over the offer of an item the list does not reach again this round.
    const bool each_named_once =
        std::ranges::all_of(cursors, [](const auto& c) { return c.second.turns.size() <= 1; });
    if (!pinned && was_pinned && current && each_named_once && plays_in(out, *current, held)) {
      // Back from pins to a list that holds the pin: the cursor returns to the pin's own place,
      // which may come before an offer the pin cut. That offer had its turn, as after a pin from
      // outside the list; the pin plays on in its place.
      app::RotationMap after_pins = before;
      bool pinned_again = false;
      auto again = playback::derive_slides(db, slides_dir, after_pins, module_seconds, clock, held, &pinned_again,
                                           Round::starts_again, seen);
      if (!pinned_again && plays_in(again, *current, held)) {
        cursors = std::move(after_pins);
        out = std::move(again);
      }
    }
    if (!pinned && !keep_playing && current && !plays_in(out, *current, held)) {
      // The page starts the list again from its first slide: a round begins.
      cursors = before;
      out = playback::derive_slides(db, slides_dir, cursors, module_seconds, clock, held, &pinned,
                                    Round::starts_again, seen);
      restart = !pinned;
    }
    note_pinned();
    return out;
  });
  const bool new_round = !pinned && (kind == RefreshKind::wrap || restart);

  if (seen.files_coming) {
    // The new list applies at once (pins, time windows), as far as it can play; the old one only
    // stands in while nothing of the new one can.
    slides = still_playable(slides, slides_dir);
    if (slides.empty()) {
      auto kept = still_playable(playback::playlist_view(playlist).slides, slides_dir);
      if (!kept.empty()) {
        way->held.store(true);
        restart = false;
        logger()->debug("refresh during a sync pass: nothing new plays yet, keeping {} slide(s)", kept.size());
        slides = std::move(kept);
      }
    }
  }
  std::optional<app::Slide> announced;
  // Started again, the round begins at its first slide also when the playing slide has a place
  // in it: an offer the new round put before that place would be passed over.
  const bool replaced = playback::playlist_replace(playlist, std::move(slides), keep_playing && !pinned,
                                                   kind == RefreshKind::wrap || restart);
  // Before the new round's first slide is announced: the page's report of it belongs to it.
  if (new_round) playlist.with([](app::SlideList& list) { list.round.clear(); });
  if (replaced) {
    announced = playback::playlist_current(playlist);
    if (announced) playback::emit_set_slide(app, sink, *announced);
  }

  const auto* synced = app.try_state<app::InitialSyncDone>();
  if (synced && synced->value.load() && !playback::playlist_current(playlist)) {
    app::emit_boot_progress(app, sink, app::BootStage::ready);
    std::optional<std::string> name;
    {
      auto lock = db.lock();
      name = query_player_name(lock.conn());
    }
    nlohmann::ordered_json payload;
    payload["player_name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    if (auto sent = sink.try_emit(kNoContentEvent, payload); !sent) logger()->warn("emit no-content: {}", sent.error());
  }
  return announced;
}

}  // namespace playback
