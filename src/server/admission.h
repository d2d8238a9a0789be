#pragma once
// What the local server lets in: at most a cap of open connections, and one budget of memory
// that the request bodies being held share.
// At the cap a new connection always gets in: the one closed to make room is the one that has
// made no progress for the longest time, taken first among connections reading a request that
// have never been answered, then among those reading their next request, and only then among
// those whose request is being answered (a response streaming out, a handler at work). The
// pages' own live connections are of the last two kinds.
// A body is paid from the budget as its bytes arrive, not as it is announced; its first 64 KiB
// are never counted, so small requests (bridge calls) always get through. Refusals are logged
// at most once a minute per kind, with how many there were.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "util/event_throttle.h"

namespace server {

inline constexpr std::size_t kMaxConnections = 1024;
// Descriptors kept for files, the database, outgoing requests and the web views.
inline constexpr std::uint64_t kDescriptorReserve = 256;
inline constexpr std::uint64_t kBodyBudget = std::uint64_t{64} << 20;
// The part of every request body that is held outside the budget.
inline constexpr std::uint64_t kUncountedBody = std::uint64_t{64} << 10;

// The connection cap under a soft descriptor limit.
std::size_t connection_cap(std::uint64_t soft_descriptor_limit);

// One warn line at most per interval; the line says how many events it stands for.
class RateLimitedWarning {
 public:
  explicit RateLimitedWarning(std::string what, std::chrono::steady_clock::duration interval = std::chrono::minutes(1))
      : what_(std::move(what)), throttle_(interval) {}
  // Counts one event; logs when the last line is older than the interval.
  void note(std::string_view cause);

 private:
  std::string what_;
  std::mutex mutex_;  // guards throttle_
  util::EventThrottle throttle_;
};

class Admission {
  struct Entry;

 public:
  // An admitted connection's place; it leaves the table when dropped. Its connection tells
  // what it is doing and when it made progress, and gives the way to close it from elsewhere.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Bytes of a request arrived, or a piece of an answer went out.
    void progress();
    // A request was read whole; its answer is being made and sent.
    void answering();
    // The answer went out; the connection waits for its next request.
    void answered();
    // close runs on the connection's own executor; cleared (set to nothing) before the
    // connection's stream goes away, on that same executor.
    void set_closer(std::function<void()> close);

   private:
    friend class Admission;
    Slot(Admission& owner, std::shared_ptr<Entry> entry) : owner_(owner), entry_(std::move(entry)) {}
    Admission& owner_;
    std::shared_ptr<Entry> entry_;
  };

  // The share of the body budget that one request body holds; given back when dropped.
  class BodyLease {
   public:
    BodyLease() = default;  // bound to no budget: covers anything
    BodyLease(BodyLease&& other) noexcept;
    BodyLease& operator=(BodyLease&& other) noexcept;
    ~BodyLease();

    // Makes the lease cover a body of body_bytes (beyond the uncounted part); false, with the
    // lease unchanged, when the budget cannot take it.
    bool cover(std::uint64_t body_bytes);
    std::uint64_t held() const { return bytes_; }

   private:
    friend class Admission;
    explicit BodyLease(Admission* owner) : owner_(owner) {}
    Admission* owner_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  Admission(std::size_t cap, std::uint64_t body_budget);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A place for a new connection on executor; at the cap another connection is closed to make
  // room (none only with a cap of 0).
  std::unique_ptr<Slot> admit(boost::asio::any_io_executor executor);

  // An empty lease on the body budget, for one request body.
  BodyLease body_lease() { return BodyLease(this); }

  std::size_t open_connections() const;
  std::uint64_t body_bytes_held() const;
  std::size_t cap() const { return cap_; }

  // Where the kinds of refusal are told.
  RateLimitedWarning connections_refused{"connections refused"};
  RateLimitedWarning closed_for_room{"connections closed to make room"};
  RateLimitedWarning bodies_refused{"request bodies refused"};
  RateLimitedWarning accepts_failed{"accepts failed"};

 private:
  void leave(const std::shared_ptr<Entry>& entry);

  const std::size_t cap_;
  const std::uint64_t body_budget_;
  mutable std::mutex mutex_;  // guards entries_ and body_held_
  std::list<std::shared_ptr<Entry>> entries_;
  std::atomic<std::uint64_t> progress_clock_{0};  // orders the connections' progress
  std::uint64_t body_held_ = 0;
};

}  // namespace server
