/*
 * Keeps two per-page maps of notifiers, each behind its own mutex. Ready entries are created on
 * lookup and pruned once kReadyEntries are held. Fade entries are made by a fade wait and erased
 * when it ends, and a fade notification only touches an entry that already exists. Every map
 * function holds that map's mutex for its whole lookup, so handing out a reference and the
 * pruning's use_count check never interleave.
 */
#include "server/waiters.h"

namespace server {

namespace {

// operator[] default-inserts an empty pointer for a new page_id, which is then filled, so repeated
// calls for one page share a notifier until the entry is erased.
std::shared_ptr<shell::WaitersNotifier> get_or_create(WaiterMap& map, std::int64_t page_id) {
  std::lock_guard lock(map.mutex);
  auto& entry = map.entries[page_id];
  if (!entry) entry = std::make_shared<shell::WaitersNotifier>();
  return entry;
}

}  // namespace

std::shared_ptr<shell::WaitersNotifier> ready_waiter(LocalServerState& state, std::int64_t page_id) {
  WaiterMap& map = state.ready_waiters;
  std::lock_guard lock(map.mutex);
  auto found = map.entries.find(page_id);
  if (found != map.entries.end()) return found->second;
  if (map.entries.size() >= kReadyEntries) {
    // Dropped: entries only the map holds and nobody waits on. A reference is taken only under
    // this lock, so such an entry cannot gain a holder while it is looked at.
    std::erase_if(map.entries, [](const auto& entry) {
      return entry.second.use_count() == 1 && !entry.second->has_waiters();
    });
  }
  auto entry = std::make_shared<shell::WaitersNotifier>();
  map.entries.emplace(page_id, entry);
  return entry;
}

std::shared_ptr<shell::WaitersNotifier> fade_waiter(LocalServerState& state, std::int64_t page_id) {
  return get_or_create(state.fade_waiters, page_id);
}

void notify_fade_complete(LocalServerState& state, std::int64_t page_id) {
  std::lock_guard lock(state.fade_waiters.mutex);
  auto it = state.fade_waiters.entries.find(page_id);
  if (it != state.fade_waiters.entries.end()) it->second->notify_waiters();
}

void end_fade_wait(LocalServerState& state, std::int64_t page_id) {
  std::lock_guard lock(state.fade_waiters.mutex);
  state.fade_waiters.entries.erase(page_id);
}

shell::Task<bool> wait_for_fade(LocalServerState& state, std::int64_t page_id, std::function<void()> announce,
                         std::chrono::steady_clock::duration timeout) {
  // The local shared_ptr keeps the notifier alive for the whole wait, even if the map entry is
  // erased meanwhile.
  auto notifier = fade_waiter(state, page_id);
  auto waiter = notifier->subscribe();
  announce();
  const bool faded = co_await shell::WaitersNotifier::wait_for(std::move(waiter), timeout);
  end_fade_wait(state, page_id);
  co_return faded;
}

}  // namespace server
