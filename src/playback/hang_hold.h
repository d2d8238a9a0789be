#pragma once
// Slides held out of the rotation because their page hung the player page. When the web process
// of "main" answers no script and is ended, the slide the page was showing when it went silent
// (the last one announced to it before then, whatever a refresh made current since) leaves the
// list and is kept out of every list installed after it (playlist_replace, and the pinned list
// in derive_slides), so the page loaded again is told another slide instead of freezing on the
// same one; with no other slide it shows the no-content screen.
//
// A crash of that web process (killed for its memory, a fault in the engine) counts the same
// way against the slide whose page was running, once it is the second crash of that slide in a
// row: the first only strikes it, and the page loaded again goes on with the next slide. A
// slide that then plays (its frame unloaded after it faded out, with no crash in between) loses
// its strike, so a single crash holds nothing and a page that crashes at every showing is held
// at its second.
//
// A first hang of a page holds it for kFirstHold, each further hang of the same page for twice
// as long as the last, up to kLongestHold. A hold ends when the page the slide names changes on
// disk (a new render, a new file), when its time is up, or when the clock goes back before it
// began; a release task looks every kReleaseCheck and then derives the list again. The holds are
// kept in a small file in the application-data folder, so they outlast a restart: they are keyed
// on the page file, which does too.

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
};

// Holds slide out of the list (every entry with its id). The cursor stays on the slide that was
// current; when that is the one held, it moves to the slide that followed. Nothing for an
// external page (another window shows those, not "main").
std::optional<HoldOutcome> hold_out(app::Playlist& playlist, const app::Slide& slide,
                                    const std::filesystem::path& slides_dir, util::SysTime now);

// Ends the holds that are over (page changed, time up, clock gone back); the ids released.
// Records of pages that changed are forgotten.
std::vector<std::string> release_held(app::Playlist& playlist, const std::filesystem::path& slides_dir,
                                      util::SysTime now);

// The holds on record, written to file atomically; and read back, the slides still held leaving
// the list at once (the number of records read). A missing file is no error.
std::expected<void, std::string> save_holds(const app::Playlist& playlist, const std::filesystem::path& file);
std::expected<std::size_t, std::string> load_holds(app::Playlist& playlist, const std::filesystem::path& file);

// The page stops at once when any slide page in it blocks, so the slide blamed is one whose
// element ran then, as the page last reported (note_stage): the one on screen, or the one being
// put in. Before the page has reported, the slide shown before silent_since (an old page).
//
// While a fade runs both do, and which one blocked cannot be told: the hang is left undecided,
// both become suspects, and the outgoing one is held once the incoming one has run alone for
// kSuspectMargin longer than it had run at the hang, or once its run alone ends sooner without a
// hang (a short slide, which never runs that long: settle_suspects); an incoming one that hangs
// alone is held as any other. A further fade hang naming one suspect holds that one; the same two
// in the same places (the incoming one never ran alone) hold both. So a page that keeps hanging
// the player page is held by its second hang at the latest.
inline constexpr std::chrono::seconds kSuspectMargin{1};

// The slides whose elements run on the player page, as the page last told: the one on screen
// and the one being put in under it; none, none while it shows no stage.
struct StageReport {
  std::optional<std::string> shown, incoming;
  std::chrono::steady_clock::time_point incoming_since{};  // when the incoming one was put in
};

// A hang while two slides ran: the outgoing one is held once the incoming one has run alone for
// longer than it had run when the page stopped.
struct HangSuspects {
  app::Slide outgoing, incoming;
  std::chrono::steady_clock::duration incoming_age{};
  std::optional<std::chrono::steady_clock::time_point> incoming_alone_since;
  bool alone_run_over = false;  // it ran alone and then left the stage without a hang
};

struct HangWitness {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::playlist::HangWitness";
  struct Record {
    std::optional<StageReport> stage;  // none until the page first reports
    std::optional<HangSuspects> suspects;
    // Slides struck by a crash of the page (id, page stamp then), oldest first, until they play.
    std::vector<std::pair<std::string, std::string>> crashed;
  };
  util::Guarded<Record> record;  // taken alone, never with the Playlist's lock
};

// What the page reports running, reported at `at`.
void note_stage(HangWitness& witness, std::optional<std::string> shown, std::optional<std::string> incoming,
                std::chrono::steady_clock::time_point at);

struct HangVerdict {
  std::optional<app::Slide> hung;            // the slide to hold out
  std::optional<app::Slide> also_hung;       // and this one too (the same two hung twice)
  std::optional<HangSuspects> undecided;     // two ran and neither is known yet
};
// Lays the hang at silent_since; the page loaded again after it runs nothing until it reports.
// The slides are those announced to the page (playlist).
HangVerdict judge_hang(HangWitness& witness, const app::Playlist& playlist,
                       std::chrono::steady_clock::time_point silent_since, std::chrono::steady_clock::time_point now);

// The outgoing suspect once the incoming one has run alone long enough by now; the suspects are
// then forgotten.
std::optional<app::Slide> settle_suspects(HangWitness& witness, std::chrono::steady_clock::time_point now);

struct CrashVerdict {
  std::vector<app::Slide> ran;    // the slides whose pages ran at the crash (none: not known)
  std::vector<app::Slide> held;   // of those, the ones struck before: to hold out
};
// Lays a crash of the page's web process at `now` on the slides that ran then (as the page last
// reported; before it has, the one announced last), strikes those it finds first and names
// those struck before. slides_dir: where their pages are, whose stamps tell a changed page.
CrashVerdict judge_crash(HangWitness& witness, const app::Playlist& playlist,
                         const std::filesystem::path& slides_dir, std::chrono::steady_clock::time_point now);

// After the web process of "main" crashed, before its page is loaded again: holds out the slides
// that crashed it twice (judge_crash), and moves the cursor past the ones that ran, so the page
// loaded again goes on with the next slide; past the current one when no slide can be blamed.
void move_on_after_crash(const shell::App& app);

// After the window layer ended the web process of "main" for a hang: holds out the slide that
// hung it (judge_hang), with one warning naming it and the slide shown next; keeps the holds on
// disk; derives the list again when no slide is left (the playlist under a held pin). An
// undecided hang names both suspects in a warning and holds nothing yet.
void hold_out_hung_slide(const shell::App& app, std::chrono::steady_clock::time_point silent_since);

// The page's report of what runs (note_stage now), then settle_hang_suspects.
void report_stage(const shell::App& app, std::optional<std::string> shown, std::optional<std::string> incoming);
// Holds out the outgoing suspect when settle_suspects gives it; before a step of the rotation.
void settle_hang_suspects(const shell::App& app);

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

}  // namespace playback
