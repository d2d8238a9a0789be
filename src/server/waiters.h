#pragma once
// The two hand-shakes of the page bridge. A page's ready signal wakes the pre-render task
// waiting on ready_waiter(page); the player page's fade signal (notify_fade_complete) wakes the
// ready signal's own wait on fade_waiter(page). A notification wakes only the waits registered
// at that moment and is otherwise lost, so a waiter registers before it announces anything.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/local_server_state.h"

namespace server {

// Ready entries kept before the ones nobody holds or waits on are dropped: page ids come from
// outside, and a ready signal names any id it likes.
inline constexpr std::size_t kReadyEntries = 1024;

// The page's readiness notifier, created on first use. When kReadyEntries are kept, a new entry
// first drops those that nobody holds or waits on (a signal for them would be lost anyway).
std::shared_ptr<shell::WaitersNotifier> ready_waiter(LocalServerState& state, std::int64_t page_id);

// The page's fade notifier, created on first use; the fade wait removes it when it ends.
std::shared_ptr<shell::WaitersNotifier> fade_waiter(LocalServerState& state, std::int64_t page_id);

// Wakes the fade waits of the page registered now. Never creates or removes an entry; without
// one it does nothing.
void notify_fade_complete(LocalServerState& state, std::int64_t page_id);

// Removes whatever fade entry the page has now (possibly one a later wait created).
void end_fade_wait(LocalServerState& state, std::int64_t page_id);

// A whole fade wait: registers on the page's fade notifier, runs announce (which makes the
// player page fade the page in), waits at most timeout, then ends the wait. True when the fade
// signal came. state must outlive the wait.
shell::Task<bool> wait_for_fade(LocalServerState& state, std::int64_t page_id, std::function<void()> announce,
                         std::chrono::steady_clock::duration timeout);

}  // namespace server
