/*
 * Runs the endless sync loop: each pass is awaited, a failed one is logged, reported and followed
 * by a slide refresh, then the loop sleeps for a pause re-read from PlaylistCheckTimeout.
 */
#include "sync/sync_loop.h"

#include <cstdint>

#include "app/managed_state.h"
#include "logging/log.h"
#include "shell/page_host.h"
#include "sync/sync_pass.h"
#include "sync/sync_status.h"

namespace content_sync {

std::chrono::seconds sync_pause(const shell::App& app) {
  auto* interval = app.try_state<app::PlaylistCheckTimeout>();
  if (!interval) return kUnregisteredPause;
  const std::uint64_t v = interval->get();
  const auto floor = static_cast<std::uint64_t>(kPauseFloor.count());
  // Example: a timeout of 5 returns kPauseFloor, 15s, with a warn line.
  if (v < floor) {
    logging::get(kSyncLogTarget)->warn("PlaylistCheckTimeout {}s clamped to floor {}s", v, floor);
    return kPauseFloor;
  }
  // Compared as unsigned before the cast, so a huge value cannot turn negative as int64.
  if (v > static_cast<std::uint64_t>(kLongestPause.count())) return kLongestPause;
  return std::chrono::seconds(static_cast<std::int64_t>(v));
}

shell::Task<void> sync_loop(shell::App app) {
  co_await sync_loop(app, shell::event_sink(app), shell::real_sleep());
}

shell::Task<void> sync_loop(shell::App app, shell::EventSink& sink, shell::SleepFn sleep) {
  auto log = logging::get(kSyncLogTarget);
  // Slides of earlier runs play before the first pass has reached the network.
  sync_stages_of(app).refresh_slides(app);
  for (;;) {
    auto pending = sync_once(app, sink, util::system_clock());
    auto pass = co_await std::move(pending);
    if (!pass) {
      log->warn("sync error: {}", pass.error());
      emit_sync_status(sink, SyncStatus{SyncStatus::Error{pass.error()}});
      // The screen follows whatever the failed pass left in the mirror.
      sync_stages_of(app).refresh_slides(app);
    }
    // Read again before each pause, so a changed timeout applies from the next pause on.
    co_await sleep(sync_pause(app));
  }
}

}  // namespace content_sync
