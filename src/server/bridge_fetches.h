#pragma once
// Bounds on fetches from outside that pages drive (the bridge's getdata and cachemedia, the
// content proxy's upstream): how many may be under way, and which of them may fetch at once.
// A call is the player's own when its host is (is_own_host: the CMS, the operator's exact
// proxy hosts, the hosts the playlist taught), a page's otherwise.
//  - Under way (waiting or fetching): at most calls_per_page for one page id (calls without an
//    id count as one page) among its page calls, and as many among its own calls; page calls at
//    most page_calls in all, own calls at most own_calls. Beyond these a call is refused at
//    once, so a page cannot fill the player's memory with calls that wait, nor take the room
//    of the player's own work, whatever host it names.
//  - Fetching: fetches in all, fetches_per_host for one host, and page calls at most
//    fetches - 1, so one slow host never holds every slot and the player's own hosts always
//    find one.
// A call whose request is cancelled while it waits (its connection closed) leaves at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/notify.h"
#include "shell/runtime.h"

namespace server {

// Registered in the application to change them (tests); these otherwise.
struct BridgeFetchLimits {
  std::size_t calls_per_page = 16;
  std::size_t page_calls = 64;
  std::size_t own_calls = 64;
  std::size_t fetches = 4;  // the page_fetch permits of shell/outside_work
  std::size_t fetches_per_host = 2;
  // A fetch that brings no byte for this long fails: a host that never answers gives its slot
  // back soon.
  std::chrono::seconds silent_fetch{10};
};

class BridgeFetches {
  struct Counts;

 public:
  // One call's place; it leaves (and gives back its fetch slot) when dropped.
  class Call {
   public:
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // Waits until the call may fetch, at most max_wait. False when its request was cancelled
    // or the time ran out first.
    shell::Task<bool> slot(std::chrono::steady_clock::duration max_wait = std::chrono::steady_clock::duration::max());
    // Whether another call waits for a slot of this call's host.
    bool others_wait() const;

   private:
    friend class BridgeFetches;
    Call(BridgeFetches& owner, BridgeFetchLimits limits, std::optional<std::int64_t> page, std::string host, bool own)
        : owner_(owner), limits_(limits), page_(page), host_(std::move(host)), own_(own) {}
    BridgeFetches& owner_;
    const BridgeFetchLimits limits_;
    const std::optional<std::int64_t> page_;
    const std::string host_;
    const bool own_;
    bool fetching_ = false;
  };

  BridgeFetches();
  ~BridgeFetches();
  BridgeFetches(const BridgeFetches&) = delete;
  BridgeFetches& operator=(const BridgeFetches&) = delete;

  // A place for a call of page to host; none when the bounds are reached.
  std::unique_ptr<Call> enter(const BridgeFetchLimits& limits, std::optional<std::int64_t> page, std::string host,
                              bool own);

  // Calls under way, waiting or fetching.
  std::size_t calls() const;

 private:
  bool try_start(Call& call);
  void waits(const std::string& host, bool begins);
  void leave(Call& call);

  mutable std::mutex mutex_;  // guards counts_
  std::unique_ptr<Counts> counts_;
  shell::WaitersNotifier freed_;
};

}  // namespace server
