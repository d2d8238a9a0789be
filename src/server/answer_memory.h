#pragma once
// The memory that answer bodies held in memory share while they wait to be sent. A slow reader
// keeps its answer's bytes for as long as it reads, so every body beyond a small first part
// pays for its bytes here before it grows, and one that cannot is refused (503) instead of
// being held. File bodies are not held (they are read a piece at a time) and pay nothing.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "server/admission.h"

namespace server {

inline constexpr std::uint64_t kAnswerMemory = std::uint64_t{128} << 20;
// The part of every answer that is held outside the budget, so small answers always go out.
inline constexpr std::uint64_t kUncountedAnswer = std::uint64_t{64} << 10;
// The error text of a body that the budget could not take.
inline constexpr std::string_view kAnswerMemoryTaken = "the memory for answers is taken";

class AnswerMemory {
 public:
  // One answer's share; given back when dropped.
  class Lease {
   public:
    Lease() = default;  // bound to no budget: covers anything
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    // Makes the lease cover a body of bytes (beyond the uncounted part); false, with the lease
    // unchanged and the refusal noted, when the budget cannot take it.
    bool cover(std::uint64_t bytes);
    // The same, without noting a refusal: for a caller that waits and tries again.
    bool try_cover(std::uint64_t bytes);
    bool bound() const { return owner_ != nullptr; }
    std::uint64_t held() const { return held_; }

   private:
    friend class AnswerMemory;
    explicit Lease(AnswerMemory* owner) : owner_(owner) {}
    void release();
    AnswerMemory* owner_ = nullptr;
    std::uint64_t held_ = 0;
  };

  explicit AnswerMemory(std::uint64_t budget = kAnswerMemory) : budget_(budget) {}
  AnswerMemory(const AnswerMemory&) = delete;
  AnswerMemory& operator=(const AnswerMemory&) = delete;

  Lease lease() { return Lease(this); }
  std::uint64_t held() const { return held_.load(); }
  std::uint64_t budget() const { return budget_; }

  RateLimitedWarning refused{"answers refused"};

 private:
  const std::uint64_t budget_;
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace server
