/*
 * Tracks each answer's share of a shared atomic total: a lease moves its own count and the owner's
 * together, and gives all of it back when it is dropped or overwritten.
 */
#include "server/answer_memory.h"

#include <utility>

namespace server {

AnswerMemory::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), held_(std::exchange(other.held_, 0)) {}

AnswerMemory::Lease& AnswerMemory::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

AnswerMemory::Lease::~Lease() { release(); }

void AnswerMemory::Lease::release() {
  if (owner_ && held_ > 0) owner_->held_.fetch_sub(held_);
  held_ = 0;
}

bool AnswerMemory::Lease::cover(std::uint64_t bytes) {
  if (try_cover(bytes)) return true;
  owner_->refused.note(kAnswerMemoryTaken);
  return false;
}

bool AnswerMemory::Lease::try_cover(std::uint64_t bytes) {
  if (!owner_) return true;
  // 100 KiB asked with 64 KiB uncounted wants 36 KiB; a smaller want than the lease holds gives
  // the difference back at once.
  const std::uint64_t want = bytes > kUncountedAnswer ? bytes - kUncountedAnswer : 0;
  if (want <= held_) {
    owner_->held_.fetch_sub(held_ - want);
    held_ = want;
    return true;
  }
  const std::uint64_t extra = want - held_;
  std::uint64_t now = owner_->held_.load();
  // A failed exchange reloads now, so the budget test is made again against the latest total.
  do {
    if (now + extra > owner_->budget_) return false;
  } while (!owner_->held_.compare_exchange_weak(now, now + extra));
  held_ = want;
  return true;
}

}  // namespace server
