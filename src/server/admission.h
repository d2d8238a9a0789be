#pragma once
// What the local server lets in: at most a cap of open connections (at the cap, the connection
// idle the longest is closed to make room; with none idle, the new one is refused), and one
// budget of memory that the request bodies being held share. Refusals are logged at most once
// a minute per kind, with how many there were.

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

namespace server {

inline constexpr std::size_t kMaxConnections = 1024;
// Descriptors kept for files, the database, outgoing requests and the web views.
inline constexpr std::uint64_t kDescriptorReserve = 256;
inline constexpr std::uint64_t kBodyBudget = std::uint64_t{64} << 20;

// The connection cap under a soft descriptor limit.
std::size_t connection_cap(std::uint64_t soft_descriptor_limit);

// One warn line at most per interval; the line says how many events it stands for.
class RateLimitedWarning {
 public:
  explicit RateLimitedWarning(std::string what, std::chrono::steady_clock::duration interval = std::chrono::minutes(1))
      : what_(std::move(what)), interval_(interval) {}
  // Counts one event; logs when the last line is older than the interval.
  void note(std::string_view cause);

 private:
  std::mutex mutex_;  // guards the fields below
  std::string what_;
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
  std::uint64_t pending_ = 0;
};

class Admission {
  struct Entry;

 public:
  // An admitted connection's place; it leaves the table when dropped. Its connection marks
  // itself idle while it waits for a request, and gives the way to close it from elsewhere.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    void set_idle(bool idle);
    // close runs on the connection's own executor; cleared (set to nothing) before the
    // connection's stream goes away, on that same executor.
    void set_closer(std::function<void()> close);

   private:
    friend class Admission;
    Slot(Admission& owner, std::shared_ptr<Entry> entry) : owner_(owner), entry_(std::move(entry)) {}
    Admission& owner_;
    std::shared_ptr<Entry> entry_;
  };

  // Bytes of the body budget held while a request body is read and answered.
  class BodyLease {
   public:
    BodyLease() = default;
    BodyLease(BodyLease&& other) noexcept;
    BodyLease& operator=(BodyLease&& other) noexcept;
    ~BodyLease();

   private:
    friend class Admission;
    BodyLease(Admission* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    Admission* owner_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  Admission(std::size_t cap, std::uint64_t body_budget);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A place for a new connection on executor, or none when every place is busy.
  std::unique_ptr<Slot> admit(boost::asio::any_io_executor executor);

  // A share of the body budget, or none when the bodies held already take it.
  std::optional<BodyLease> reserve_body(std::uint64_t bytes);

  std::size_t open_connections() const;
  std::size_t cap() const { return cap_; }

  // Where the kinds of refusal are told.
  RateLimitedWarning connections_refused{"connections refused"};
  RateLimitedWarning idle_closed{"idle connections closed to make room"};
  RateLimitedWarning bodies_refused{"request bodies refused"};
  RateLimitedWarning accepts_failed{"accepts failed"};

 private:
  void leave(const std::shared_ptr<Entry>& entry);

  const std::size_t cap_;
  const std::uint64_t body_budget_;
  mutable std::mutex mutex_;  // guards entries_, idle_clock_ and body_held_
  std::list<std::shared_ptr<Entry>> entries_;
  std::uint64_t idle_clock_ = 0;
  std::uint64_t body_held_ = 0;
};

}  // namespace server
