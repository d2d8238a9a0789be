/*
 * Gives each application one Semaphore per OutsideWork kind, each sized from kOutsideWorkBounds.
 */
#include "shell/outside_work.h"

namespace shell {

OutsideWorkBounds::OutsideWorkBounds() {
  for (std::size_t i = 0; i < bounds_.size(); ++i) bounds_[i] = std::make_unique<Semaphore>(kOutsideWorkBounds[i]);
}

Task<Semaphore::Permit> outside_work_permit(const App& app, OutsideWork kind) {
  (void)app.manage<OutsideWorkBounds>();  // false when it is there already
  Semaphore& bound = app.state<OutsideWorkBounds>().of(kind);
  co_return co_await bound.acquire();
}

}  // namespace shell
