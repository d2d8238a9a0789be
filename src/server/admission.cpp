#include "server/admission.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "logging/log.h"

namespace server {

namespace {
auto logger() { return logging::get("vorlinax_app_lib::local_server"); }
}  // namespace

std::size_t connection_cap(std::uint64_t soft_descriptor_limit) {
  const std::uint64_t room = soft_descriptor_limit > 2 * kDescriptorReserve ? soft_descriptor_limit - kDescriptorReserve
                                                                            : soft_descriptor_limit / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 8, kMaxConnections));
}

void RateLimitedWarning::note(std::string_view cause) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    ++pending_;
    const auto now = std::chrono::steady_clock::now();
    if (last_line_ && now - *last_line_ < interval_) return;
    last_line_ = now;
    count = std::exchange(pending_, 0);
  }
  logger()->warn("local server: {} {} since the last such line (latest: {})", count, what_, cause);
}

struct Admission::Entry {
  boost::asio::any_io_executor executor;
  std::function<void()> close;  // touched only on executor
  bool idle = true;
  bool closing = false;
  std::uint64_t idle_since = 0;
};

Admission::Admission(std::size_t cap, std::uint64_t body_budget) : cap_(cap), body_budget_(body_budget) {}

std::unique_ptr<Admission::Slot> Admission::admit(boost::asio::any_io_executor executor) {
  std::shared_ptr<Entry> victim;
  auto entry = std::make_shared<Entry>();
  entry->executor = executor;
  {
    std::lock_guard lock(mutex_);
    std::size_t live = 0;
    for (const auto& e : entries_)
      if (!e->closing) ++live;
    if (live >= cap_) {
      for (const auto& e : entries_)
        if (e->idle && !e->closing && (!victim || e->idle_since < victim->idle_since)) victim = e;
      if (!victim) return nullptr;
      victim->closing = true;
    }
    entry->idle_since = ++idle_clock_;
    entries_.push_back(entry);
  }
  if (victim) {
    idle_closed.note("at the cap of open connections");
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

Admission::Slot::~Slot() { owner_.leave(entry_); }

void Admission::Slot::set_idle(bool idle) {
  std::lock_guard lock(owner_.mutex_);
  if (idle && !entry_->idle) entry_->idle_since = ++owner_.idle_clock_;
  entry_->idle = idle;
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

std::optional<Admission::BodyLease> Admission::reserve_body(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (bytes > body_budget_ - body_held_) return std::nullopt;
    body_held_ += bytes;
  }
  return BodyLease(this, bytes);
}

Admission::BodyLease::BodyLease(BodyLease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

Admission::BodyLease& Admission::BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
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
