/*
 * Runs the pin scheduler task. Each pass of pin_scheduler_loop takes a sleep from next_pin_wait
 * and waits on the notifier or the test hook. It then reads the sorted active pinned ids and
 * compares them with the last set kept in the shared ActiveIds. A changed set triggers a change
 * refresh. An unchanged set after a notification, while an active pin is missing from the slide
 * list, triggers a recheck. Anything else loops. warned lives across passes, so each bad boundary
 * text is warned about once. start_pin_scheduler spawns the loop with the PinScheduler state's
 * notifier.
 */
#include "playback/pin.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/managed_state.h"
#include "db/queries.h"
#include "logging/log.h"
#include "playback/playlist.h"
#include "playback/slide_refresh.h"
#include "shell/page_host.h"

namespace playback {

namespace {

using namespace std::chrono;

auto logger() { return logging::get("vorlinax_app_lib::pin"); }

// True when one of the active pinned messages is not in the slide list.
bool off_screen(const shell::App& app, const std::vector<std::int64_t>& ids) {
  const auto* playlist = app.try_state<app::Playlist>();
  if (!playlist) return false;
  const std::vector<app::Slide> slides = playlist_view(*playlist).slides;
  // Ids are compared as decimal text against the string slide ids: 42 matches "42" only. No
  // Playlist, or no ids, gives false.
  return std::any_of(ids.begin(), ids.end(), [&](std::int64_t id) {
    const std::string text = std::to_string(id);
    return std::none_of(slides.begin(), slides.end(), [&](const app::Slide& s) { return s.id == text; });
  });
}

}  // namespace

std::string format_wait(nanoseconds d) {
  // Examples: 60 s gives "60s", 250 ms "250ms", 1.5 s "1.5s", 1500 ns "1500ns", and zero "0s".
  if (d % seconds{1} == nanoseconds{0}) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d < seconds{1}) {
    if (d % milliseconds{1} == nanoseconds{0}) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
    return fmt::format("{}ns", d.count());
  }
  return fmt::format("{}s", duration<double>(d).count());
}

nanoseconds next_pin_wait(const shell::App& app, const util::Clock& clock, BadBoundaries& warned) {
  auto* db = app.try_state<db::Db>();
  if (!db) return kPinMaxWait;
  const util::SysTime now = clock();
  auto boundaries = db::next_pin_boundaries(*db, util::rfc3339_utc(now));
  if (!boundaries) return kPinMaxWait;
  // An unreadable text sorts anywhere among the others: it must not hide a readable one behind it.
  std::optional<util::Instant> next;
  for (const std::string& text : *boundaries) {
    auto at = util::parse_instant(text);
    if (!at) {
      // The cap bounds memory only: texts met after it are still skipped, just without a warning.
      if (!warned.contains(text) && warned.size() < kMaxBadBoundaries) {
        warned.insert(text);
        logger()->warn("pin scheduler: bad boundary {}: {}", text, at.error());
      }
      continue;
    }
    if (!next || *at < *next) next = *at;
  }
  if (!next) return kPinMaxWait;
  // As instants: a boundary in 9999 is far beyond what a nanosecond count since 1970 holds.
  const auto whole = duration_cast<seconds>(util::saturating_difference(*next, util::to_instant(now)));
  if (whole <= seconds{0}) return kPinDueWait;
  return std::min<nanoseconds>(whole, kPinMaxWait);
}

std::vector<std::int64_t> active_pinned_ids(const shell::App& app, const util::Clock& clock) {
  auto* db = app.try_state<db::Db>();
  if (!db) return {};
  std::vector<std::int64_t> ids;
  if (auto rows = db::active_pinned_messages(*db, util::rfc3339_utc(clock())))
    for (const auto& row : *rows) ids.push_back(row.id);
  // Sorted so that the comparison with the last set does not depend on row order. A failed query
  // gives an empty set.
  std::sort(ids.begin(), ids.end());
  return ids;
}

shell::Task<void> pin_scheduler_loop(shell::App app, std::shared_ptr<shell::Notify> notify,
                                     std::shared_ptr<ActiveIds> last_active_ids, PinSchedulerHooks hooks) {
  BadBoundaries warned;
  while (true) {
    const nanoseconds wait = next_pin_wait(app, hooks.clock, warned);
    logger()->debug("pin scheduler: sleeping {}", format_wait(wait));
    const bool notified = hooks.wait ? co_await hooks.wait(wait) : co_await notify->wait_for(wait);
    if (notified) logger()->debug("pin scheduler: notified — re-evaluating");

    std::vector<std::int64_t> ids = active_pinned_ids(app, hooks.clock);
    // The shared last set starts empty, so at start an empty active set refreshes nothing and a
    // non-empty one refreshes.
    const bool changed = last_active_ids->with([&](std::vector<std::int64_t>& last) {
      if (last == ids) return false;
      last = ids;
      return true;
    });
    RefreshKind kind = RefreshKind::change;
    if (changed) {
      logger()->info("pin scheduler: active-pin set changed → {} — refreshing slides", ids);
    } else if (notified && off_screen(app, ids)) {
      // The set is the same, but a pin's page may have arrived since the last refresh. Until it
      // has, the playlist plays on undisturbed.
      logger()->debug("pin scheduler: active pin not on screen yet — refreshing slides");
      kind = RefreshKind::recheck;
    } else {
      // A plain tick, or a notification with every active pin already in the slide list, refreshes
      // nothing.
      continue;
    }
    if (hooks.refresh) hooks.refresh(app, kind);
    else playback::refresh_slides(app, shell::event_sink(app), hooks.clock, kind);
  }
}

void start_pin_scheduler(const shell::App& app, PinSchedulerHooks hooks) {
  auto* state = app.try_state<app::PinScheduler>();
  if (!state) {
    logger()->warn("pin scheduler: PinScheduler state missing; not starting");
    return;
  }
  app.runtime().spawn("pin_scheduler",
                      pin_scheduler_loop(app, state->notify, std::make_shared<ActiveIds>(), std::move(hooks)));
}

}  // namespace playback
