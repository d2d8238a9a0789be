#pragma once
// Bounds on slow outside work, which runs on the runtime's blocking pool where one transfer can
// hold a thread for a minute. Each kind takes a permit of its own before it takes a thread, so
// no burst of one kind (a page's fetches to a server that never answers, a large first sync
// pass) holds the threads that slide files, the database and the bridge's quick channels need.
// The player's pool has more threads than all the bounds together.

#include <array>
#include <cstddef>
#include <memory>

#include "shell/app.h"
#include "shell/semaphore.h"

namespace shell {

enum class OutsideWork { page_fetch, proxy_upstream, page_media, sync_transfer };

// Permits per kind, in the order above. A sync pass holds one per download and one per file it
// is still flushing (8 and 8), so its own bounds, not this one, pace it.
inline constexpr std::array<std::size_t, 4> kOutsideWorkBounds = {4, 6, 2, 16};
// The player's blocking pool: the bounds together, and room for everything else.
inline constexpr unsigned kPlayerBlockingThreads = 32;
static_assert(kOutsideWorkBounds[0] + kOutsideWorkBounds[1] + kOutsideWorkBounds[2] + kOutsideWorkBounds[3] <
              kPlayerBlockingThreads);

// One application's permits (kept in its registry).
class OutsideWorkBounds {
 public:
  OutsideWorkBounds();
  Semaphore& of(OutsideWork kind) { return *bounds_[static_cast<std::size_t>(kind)]; }

 private:
  std::array<std::unique_ptr<Semaphore>, kOutsideWorkBounds.size()> bounds_;
};

// Waits for a permit of one kind; hold it across the blocking call. The application's bounds
// are made on first use.
Task<Semaphore::Permit> outside_work_permit(const App& app, OutsideWork kind);

}  // namespace shell
