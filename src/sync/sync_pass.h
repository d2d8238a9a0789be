#pragma once
// One synchronisation pass: the playlist (modified-since when a usable date is stored), then on
// 200 the player's and each category's message list, on 304 the incremental message update,
// on 205 the playlist again from scratch; in every case the pinned list and a wake of the pin
// scheduler; then the file stages, host learning (every pass), and, when the playlist changed,
// the orphan sweep and a slide refresh. Each write commits on its own, so a pass that ends early keeps
// what its earlier steps stored; but a new playlist counts as taken only when its player and
// category lists are in: its date is stored at the end of the pass, and until then the next pass
// asks for the whole playlist again. What a list drops leaves the mirror only once every list of
// the pass is in, and the slides are refreshed as soon as the lists are stored (what left goes
// off the screen then), and again at the end. Progress goes out as "qv:sync-status" and boot
// stages 1 to 3.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/app.h"
#include "shell/events.h"
#include "shell/runtime.h"
#include "util/clock.h"

namespace content_sync {

// The stages a pass hands work to. Registered in the app's state only to replace them (tests);
// a pass without it runs default_sync_stages().
struct SyncStages {
  using Stage = std::function<shell::Task<std::expected<void, std::string>>(shell::App)>;
  Stage library_files;                                      // fonts and shared libraries
  Stage assets;                                             // templates, modules, attachments
  std::function<shell::Task<void>(shell::App)> render_queue;  // pre-rendering; empty: none
  std::function<void(const shell::App&)> learn_hosts;       // proxy hosts of the modules
  std::function<void(const shell::App&)> refresh_slides;   // mirror to slide list
};

// Library files, assets, pre-rendering (when the local server is registered), host learning and
// the slide refresh.
SyncStages default_sync_stages();
// The registered stages, or the defaults.
SyncStages sync_stages_of(const shell::App& app);

// Ends with success or the error text that ended the pass ("no activation code; cannot sync",
// the playlist request's text, "rebuild loop: server still returning non-200", the player list's
// texts, a database error's text; "category <id>: ..." after a pass that ran to its end without
// one category's list).
shell::Task<std::expected<void, std::string>> sync_once(shell::App app);
shell::Task<std::expected<void, std::string>> sync_once(shell::App app, shell::EventSink& sink, util::Clock clock);

// The default duration of a module slide from CustomerPlayer.ModuleDuration: 30 when absent or
// not above 0; minutes up to 5, seconds above; rounded half away from zero; at least 5.
std::uint64_t module_duration_seconds(std::optional<double> raw);
// The raw value as the log line shows it: None, Some(2.5), Some(30.0).
std::string module_duration_text(std::optional<double> raw);

}  // namespace content_sync
