/*
 * Counts permits in a State shared by the Semaphore and every Permit, under its mutex: acquire()
 * takes one under the lock or else waits on freed, at most 200 ms, and checks again; dropping a
 * Permit adds one back and wakes one waiter, even once the Semaphore is gone.
 */
#include "shell/semaphore.h"

#include <chrono>
#include <mutex>

#include "shell/notify.h"

namespace shell {

struct Semaphore::State {
  std::mutex mutex;  // guards count
  std::size_t count = 0;
  Notify freed;
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // This permit's own slot goes back first, so assigning onto a held permit loses none.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
  }
  state_->freed.notify_one();
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->count = permits; }
Semaphore::~Semaphore() = default;

Task<Semaphore::Permit> Semaphore::acquire() {
  while (true) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->count > 0) {
        --state_->count;
        co_return Permit(state_);
      }
    }
    // A wake-up can go to another waiter; the bound makes every waiter look again.
    co_await state_->freed.wait_for(std::chrono::milliseconds(200));
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

}  // namespace shell
