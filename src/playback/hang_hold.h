#pragma once
// Slides held out of the rotation because their page hung the player page. When the web process
// of "main" answers no script and is ended, the slide the page was running alone when it went
// silent (judge_hang below; on an old page that never reported, the last one announced to it
// before then, whatever a refresh made current since) leaves the
// list and is kept out of every list installed after it (playlist_replace, and the pinned list
// in derive_slides), so the page loaded again is told another slide instead of freezing on the
// same one; with no other slide it shows the no-content screen.
//
// A crash of that web process (killed for its memory, a fault in the engine) counts the same
// way against the slide whose page was running alone, once its crashes add up: two in a row
// (no showing of it ended without a fault in between), or three within its last kCrashShowings
// showings or within kCrashWindow. The first only strikes it, and the page loaded again goes on
// with the next slide; a single crash holds nothing, a page that crashes at every showing (a
// lone pin that wraps to itself too) is held at its second, one that crashes now and then at its
// third. A crash never holds the last slide that can play: a machine that crashes whatever it
// shows keeps a slide on screen.
//
// A first hang of a page holds it for kFirstHold, each further hang of the same page for twice
// as long as the last, up to kLongestHold. A hold ends when the page the slide names changes on
// disk (a new render, a new file), when its time is up, or when the clock goes back before it
// began; a release task looks every kReleaseCheck and then derives the list again. The holds are
// kept in a small file in the application-data folder, so they outlast a restart: they are keyed
// on the page file, which does too.
//
// The evidence names the page as it ran, not the file on disk now: the stamp of a slide's page
// is taken when the page reports putting the slide in, and a hang or crash of a page that has
// changed on disk since then (the operator mended it while the old form still ran) holds
// nothing and strikes nothing.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/managed_state.h"
#include "playback/stage_runs.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "util/clock.h"
#include "util/guarded.h"

namespace playback {

inline constexpr std::chrono::seconds kFirstHold{std::chrono::minutes(5)};
inline constexpr std::chrono::seconds kLongestHold{std::chrono::hours(1)};
inline constexpr std::chrono::seconds kReleaseCheck{30};
// Each hold costs a hung page, so this many pages on record is already far-fetched; beyond it
// the oldest record goes.
inline constexpr std::size_t kMaxHeld = 64;
inline constexpr std::string_view kHoldFileName = "held_slides.json";
// Crashes of a page add up over its last this many showings, and over this long.
inline constexpr std::size_t kCrashShowings = 10;
inline constexpr std::chrono::minutes kCrashWindow{30};
inline constexpr unsigned kCrashesToHold = 3;
// A suspect that played alone this many times without a fault is a suspect no more.
inline constexpr unsigned kCleanShowingsToClear = 2;

// Where the holds are kept, and the lock that keeps two writes of it in order.
struct HoldStore {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::playlist::HoldStore";
  explicit HoldStore(std::filesystem::path f) : file(std::move(f)) {}
  const std::filesystem::path file;
  std::mutex write;  // taken before the Playlist's lock
};

// Identity of the file under slides_dir that a slide of the local server names (file id, size,
// modification time); empty for other addresses and for a file that is not there.
std::string page_stamp(const std::filesystem::path& slides_dir, const app::Slide& slide);

// The slide the player page was showing when it went silent: the last one announced to it at or
// before silent_since; the current one when none was.
std::optional<app::Slide> slide_shown_before(const app::Playlist& playlist,
                                             std::chrono::steady_clock::time_point silent_since);

struct HoldOutcome {
  app::Slide held;
  std::chrono::seconds hold{0};
  std::optional<app::Slide> next;  // current now; none when no slide is left
  bool page_changed = false;       // its page changed since it ran: nothing was held
};

// Holds slide out of the list (every entry with its id). The cursor stays on the slide that was
// current; when that is the one held, it moves to the slide that followed. Nothing for an
// external page (another window shows those, not "main"). ran_stamp: the page_stamp of the page
// that faulted, as it ran; when the file differs now, nothing is held (page_changed). Empty:
// not known, the page on disk is taken as the one that ran.
std::optional<HoldOutcome> hold_out(app::Playlist& playlist, const app::Slide& slide,
                                    const std::filesystem::path& slides_dir, util::SysTime now,
                                    std::string_view ran_stamp = {});

// Ends the holds that are over (page changed, time up, clock gone back); the ids released.
// Records of pages that changed are forgotten.
std::vector<std::string> release_held(app::Playlist& playlist, const std::filesystem::path& slides_dir,
                                      util::SysTime now);

// The holds on record, written to file atomically; and read back, the slides still held leaving
// the list at once (the number of records read). A missing file is no error.
std::expected<void, std::string> save_holds(const app::Playlist& playlist, const std::filesystem::path& file);
std::expected<std::size_t, std::string> load_holds(app::Playlist& playlist, const std::filesystem::path& file);

// The page stops at once when any slide page in it blocks, so the slides a fault is laid on are
// those whose elements ran then, as the page last reported (note_stage): the one on screen, and
// the one being put in or faded out beside it. Before the page has reported, the slide shown
// before the fault (an old page).
//
// A slide is held only on evidence that names it alone. A fault inside a fade names two, and
// which one blocked cannot be told: it holds neither, and the two become suspects, which from
// then on play apart (plays_apart: a cut instead of a fade, each page alone), so the next fault
// of either names it alone. A suspect goes free once its partner is held, or once it has played
// alone kCleanShowingsToClear times without a fault (twice as many each time it is suspected
// again): it fades again.
//
// The slides whose elements run on the player page, as the page last told: the one on screen
// and the one being put in under it, or the one faded out that still runs beside it; none, none
// while it shows no stage.
struct StageReport {
  std::optional<std::string> shown, incoming;
  // The page_stamp of each as it was when the page put it in (empty: not known).
  std::string shown_stamp, incoming_stamp;
};

struct HangWitness {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::playlist::HangWitness";
  struct Record {
    std::optional<StageReport> stage;  // none until the page first reports
    // Pairs of slides that ran together at a fault, until one of a pair is held or both are
    // cleared.
    std::vector<std::pair<std::string, std::string>> suspects;
    // Slides suspected, with the showings each has played alone without a fault since, and how
    // many clear it: kCleanShowingsToClear, twice as many at each further suspicion.
    struct Clean {
      std::string id;
      unsigned played = 0, needed = kCleanShowingsToClear;
    };
    std::vector<Clean> clean;
    // Slides struck by a crash of the page, oldest first, while their crashes may still add up.
    struct Crashes {
      std::string id, stamp;  // the slide, and its page as it crashed
      std::vector<bool> showings;  // its last kCrashShowings, oldest first: true if it crashed
      std::vector<std::chrono::steady_clock::time_point> at;  // its crashes within kCrashWindow
      unsigned in_a_row = 0;  // crashes since a showing of it last ended without a fault
    };
    std::vector<Crashes> crashed;
    std::optional<StageRun> run;  // the slide put in last, for the log (stage_runs.h)
  };
  util::Guarded<Record> record;  // taken alone, never with the Playlist's lock
};

// What the page reports running. A showing that has left the stage (the next slide took its
// place, or its fade out ended) without a fault has played: it breaks a run of crashes, and one
// that ran alone counts towards clearing a suspect. stamps: the
// page stamps of shown and incoming now; a showing already on the stage keeps the one it came
// in with.
void note_stage(HangWitness& witness, std::optional<std::string> shown, std::optional<std::string> incoming,
                std::pair<std::string, std::string> stamps = {});

struct HangVerdict {
  std::optional<app::Slide> hung;                              // named alone: to hold out
  std::string hung_stamp;                                      // its page as it ran (hold_out)
  std::optional<std::pair<app::Slide, app::Slide>> shared;     // two ran: suspects, nothing held
};
// Lays the hang at silent_since; the page loaded again after it runs nothing until it reports.
// The slides are those announced to the page (playlist).
HangVerdict judge_hang(HangWitness& witness, const app::Playlist& playlist,
                       std::chrono::steady_clock::time_point silent_since);

struct CrashVerdict {
  std::vector<app::Slide> ran;    // the slides whose pages ran at the crash (none: not known)
  std::vector<app::Slide> held;   // named alone and its crashes add up: to hold out
  std::string held_stamp;         // the page of held as it ran (hold_out)
  std::string why;                // how they added up, for the log
};
// Lays a crash of the page's web process on the slides that ran then (as the page last
// reported; before it has, the one announced last at `now`). A slide named alone is struck, and
// held once its crashes add up (see above); two named together become suspects. A strike is of
// the page as it ran: a page that changed on disk since strikes nothing. slides_dir: where their
// pages are.
CrashVerdict judge_crash(HangWitness& witness, const app::Playlist& playlist,
                         const std::filesystem::path& slides_dir, std::chrono::steady_clock::time_point now);

// Whether slide, put on the stage now, must come in with a cut rather than a fade: it, or a
// slide running on the stage, is a suspect.
bool plays_apart(const HangWitness& witness, std::string_view slide_id);
bool plays_apart(const shell::App& app, std::string_view slide_id);

// The slides running on the player page, as it last reported (for the log of what a page did).
std::vector<std::string> running_slides(const shell::App& app);

// After the web process of "main" crashed, before its page is loaded again: holds out the slides
// whose crashes add up (judge_crash), unless no other slide could play then, and moves the cursor past the ones that ran, so the page
// loaded again goes on with the next slide; past the current one when no slide can be blamed.
void move_on_after_crash(const shell::App& app);

// After the window layer ended the web process of "main" for a hang: holds out the slide that
// hung it (judge_hang), with one warning naming it and the slide shown next; keeps the holds on
// disk; derives the list again when no slide is left (the playlist under a held pin). A hang
// inside a fade names both in a warning and holds neither.
void hold_out_hung_slide(const shell::App& app, std::chrono::steady_clock::time_point silent_since);

// The page's report of what runs (note_stage, with the stamps of the pages of the slides named
// as announced); the slide it put in counts as shown this round (note_put_in); a change of the
// slide put in last is logged. The playlist's lock is let go before the witness lock is taken.
void report_stage(const shell::App& app, std::optional<std::string> shown, std::optional<std::string> incoming);

struct HoldReleaseHooks {
  util::Clock clock = util::system_clock();
  shell::SleepFn sleep = shell::real_sleep();
  // Empty: refresh_slides, once the database is open.
  std::function<void(const shell::App&)> refresh;
  // Empty: "slides" in the application-data folder.
  std::filesystem::path slides_dir;
  // Empty: kHoldFileName in the application-data folder.
  std::filesystem::path holds_file;
};

// Registers the HoldStore, reads the holds kept by an earlier run and starts the release task
// for the life of the process.
void start_hold_release(const shell::App& app, HoldReleaseHooks hooks = {});
// The task body; never returns.
shell::Task<void> hold_release_loop(shell::App app, HoldReleaseHooks hooks);

// A webview message that hung or crashed the overlay (what: what it did there) is held out like
// a slide that hung the player page, with the same warning; hold_out leaves such slides alone.
void hold_out_overlay_slide(const shell::App& app, const app::Slide& slide, std::string_view what);

}  // namespace playback
