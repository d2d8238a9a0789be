#pragma once
// The one way from the mirror to the Playlist: refresh_slides derives the slide list now and
// installs it. It announces a slide ("qv:set-slide", then the "ready" boot stage) only when the
// slide that was playing is gone (at a wrap: when the new round begins with another slide), so
// a refresh never cuts a valid slide short; once the first
// sync pass has completed, an empty list sends the "ready" boot stage and "qv:no-content".
//
// Callers: the sync loop (at start, after a failed pass), the sync pass (after a change), the pin
// scheduler (active pinned set changed), the window watch (a window boundary, a clock step), the
// hold release and the next_slide command (on a wrap).
// It blocks the calling thread for the database and file work; any thread may call it at once:
// RotationCursors serialises the derivations. Lock order: RotationCursors, ModuleDuration, Db;
// the Playlist only after RotationCursors is released.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "app/managed_state.h"
#include "shell/app.h"
#include "shell/events.h"
#include "util/clock.h"
#include "util/guarded.h"

namespace playback {

inline constexpr std::string_view kNoContentEvent = "qv:no-content";

// Set while a sync pass is under way: its new rows may be stored before their files are in, so
// a refresh then takes the slides of the new list whose pages are on disk (modules and outside
// pages as they are). Only when none of them can play does it keep the slides of the current
// list whose pages are still on disk, and notes that it did: the pass ends with a refresh of its
// own.
struct PassUnderWay {
  std::atomic<int> passes{0};
  std::atomic<bool> held{false};
};

// What a refresh may change besides the list. Only a new round (`wrap`: the rotation stepped past
// the end of the list; or a list that starts again) moves one-at-a-time categories on, each past
// the turns the page reported putting in this round, whatever list showed them (a pin
// included), as does a return from pins to a list that holds the pin's slide (the list goes on
// from the pin's place, past offers it cut); every other refresh shows each category the
// message it shows now, by id, wherever an edit moved it, so a slide still in the list plays
// its whole showing and the category's next message in its new order follows it (a message
// moved out of its category while on screen stays in the list for its showing).
// `change` (a sync pass, a new set of active pins, a hold
// released): a playing slide that left the list gives way at once. `recheck` (a window
// boundary, a clock step, a pin whose page may have come): the same moment looked at again, so a
// playing slide that left the list plays to the end of its showing unless pins take over. A
// slide is playing once the page reported it in (report_stage); one only announced (at a start,
// while the page loads again) gives way as at a change.
enum class RefreshKind { wrap, change, recheck };

// When the slides were last derived (wall time), and how many derivations there were: what
// looks for window boundaries looks after it; and whether the last one gave the pinned list.
// Registered by the first refresh.
struct LastDerivation {
  struct Mark {
    std::uint64_t count = 0;
    util::SysTime at{};
    bool pinned = false;  // it gave the pinned list
  };
  util::Guarded<Mark> mark;
};

// Both give the slide they announced, if any.
std::optional<app::Slide> refresh_slides(const shell::App& app, RefreshKind kind = RefreshKind::change);
// The same with the events sent to sink and the time taken from clock.
std::optional<app::Slide> refresh_slides(const shell::App& app, shell::EventSink& sink, const util::Clock& clock,
                                         RefreshKind kind = RefreshKind::change);

// Whether a slide other than held_id would play were held_id held out too: one in the list now,
// or, when it is the only one (a lone pin), one of the list derived again without it. Blocks for
// the database like refresh_slides; without one to derive from, only the list counts.
bool another_slide_plays(const shell::App& app, const std::string& held_id);

// The Player row's Name; none when NULL, missing or unreadable. Run under a held Db lock.
std::optional<std::string> query_player_name(SQLite::Database& conn);

}  // namespace playback
