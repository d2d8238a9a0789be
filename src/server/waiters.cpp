#include "server/waiters.h"

namespace server {

namespace {

std::shared_ptr<shell::WaitersNotifier> get_or_create(WaiterMap& map, std::int64_t page_id) {
  std::lock_guard lock(map.mutex);
  auto& entry = map.entries[page_id];
  if (!entry) entry = std::make_shared<shell::WaitersNotifier>();
  return entry;
}

}  // namespace

std::shared_ptr<shell::WaitersNotifier> ready_waiter(LocalServerState& state, std::int64_t page_id) {
  return get_or_create(state.ready_waiters, page_id);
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
  auto notifier = fade_waiter(state, page_id);
  auto waiter = notifier->subscribe();
  announce();
  const bool faded = co_await shell::WaitersNotifier::wait_for(std::move(waiter), timeout);
  end_fade_wait(state, page_id);
  co_return faded;
}

}  // namespace server
