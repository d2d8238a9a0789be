/*
 * Keeps the local server under a connection cap and a shared budget of request-body bytes, with
 * one mutex over the entry list, the closing flags and the bytes held. At the cap, admit() marks
 * the live entry that goes first as closing and posts its closer to its own executor. The returned
 * Slot reports rank and progress, and its end removes the entry. A BodyLease draws body bytes from
 * the budget and hands them back when it ends.
 */
#include "server/admission.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "logging/log.h"

namespace server {

namespace {
auto logger() { return logging::get("vorlinax_app_lib::local_server"); }
}  // namespace

// Keeps kDescriptorReserve free when the limit exceeds twice that reserve, else half the limit,
// then clamps to 8..kMaxConnections; a limit of 10 against a reserve of 5 or more gives 5, raised
// to 8.
std::size_t connection_cap(std::uint64_t soft_descriptor_limit) {
  const std::uint64_t room = soft_descriptor_limit > 2 * kDescriptorReserve ? soft_descriptor_limit - kDescriptorReserve
                                                                            : soft_descriptor_limit / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 8, kMaxConnections));
}

void RateLimitedWarning::note(std::string_view cause) {
  std::optional<std::uint64_t> count;
  {
    std::lock_guard lock(mutex_);
    count = throttle_.note(std::chrono::steady_clock::now());
  }
  // Logged outside the lock; a count comes back only when a line is due.
  if (count) logger()->warn("local server: {} {} since the last such line (latest: {})", *count, what_, cause);
}

struct Admission::Entry {
  // Who goes first to make room: lower ranks, then older progress.
  enum Rank : std::uint8_t { fresh = 0, served = 1, answering = 2 };

  boost::asio::any_io_executor executor;
  std::function<void()> close;  // touched only on executor
  bool closing = false;         // guarded by the owner's mutex
  std::atomic<std::uint8_t> rank{fresh};
  std::atomic<std::uint64_t> last_progress{0};
};

Admission::Admission(std::size_t cap, std::uint64_t body_budget) : cap_(cap), body_budget_(body_budget) {}

std::unique_ptr<Admission::Slot> Admission::admit(boost::asio::any_io_executor executor) {
  std::shared_ptr<Entry> victim;
  auto entry = std::make_shared<Entry>();
  entry->executor = executor;
  entry->last_progress = ++progress_clock_;
  {
    std::lock_guard lock(mutex_);
    std::size_t live = 0;
    for (const auto& e : entries_)
      if (!e->closing) ++live;
    // Entries already closing stay listed until their Slot ends but do not count; no victim is
    // found only when the cap is 0.
    if (live >= cap_) {
      auto key = [](const Entry& e) { return std::pair(e.rank.load(), e.last_progress.load()); };
      for (const auto& e : entries_)
        if (!e->closing && (!victim || key(*e) < key(*victim))) victim = e;
      if (!victim) return nullptr;
      // Marked under the lock so a concurrent admit cannot pick it again.
      victim->closing = true;
    }
    entries_.push_back(entry);
  }
  if (victim) {
    closed_for_room.note("at the cap of open connections");
    // If the victim has no closer yet, nothing runs here and set_closer closes it instead.
    boost::asio::post(victim->executor, [victim] {
      if (victim->close) victim->close();
    });
  }
  return std::unique_ptr<Slot>(new Slot(*this, std::move(entry)));
}

void Admission::leave(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  entries_.remove(entry);
}

std::size_t Admission::open_connections() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t Admission::body_bytes_held() const {
  std::lock_guard lock(mutex_);
  return body_held_;
}

Admission::Slot::~Slot() { owner_.leave(entry_); }

void Admission::Slot::progress() { entry_->last_progress = ++owner_.progress_clock_; }

void Admission::Slot::answering() {
  entry_->rank = Entry::answering;
  progress();
}

void Admission::Slot::answered() {
  entry_->rank = Entry::served;
  progress();
}

void Admission::Slot::set_closer(std::function<void()> close) {
  entry_->close = std::move(close);
  bool closing = false;
  {
    std::lock_guard lock(owner_.mutex_);
    closing = entry_->closing;
  }
  // Chosen to make room before it could be reached.
  if (closing && entry_->close) entry_->close();
}

bool Admission::BodyLease::cover(std::uint64_t body_bytes) {
  // Bodies up to kUncountedBody are free; the lease only grows by the difference, so a counted 100
  // and then 150 takes 50 more, and a smaller body keeps the larger hold.
  const std::uint64_t counted = body_bytes > kUncountedBody ? body_bytes - kUncountedBody : 0;
  if (!owner_ || counted <= bytes_) return true;
  {
    std::lock_guard lock(owner_->mutex_);
    if (counted - bytes_ > owner_->body_budget_ - owner_->body_held_) return false;
    owner_->body_held_ += counted - bytes_;
  }
  bytes_ = counted;
  return true;
}

Admission::BodyLease::BodyLease(BodyLease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

Admission::BodyLease& Admission::BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
    // gone's destructor gives back the old hold before other's is taken over.
    BodyLease gone(std::move(*this));
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Admission::BodyLease::~BodyLease() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->body_held_ -= bytes_;
}

}  // namespace server
