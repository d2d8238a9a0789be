/*
 * Counts bridge calls and their fetches under one mutex. enter admits a call against the per-page
 * and overall bounds, and a Call's slot waits until try_start finds fetch room. The Call's
 * destructor undoes its call count and, if it was fetching, its fetch counts, then wakes the
 * waiters. Waiting calls are counted per host, so a fetching call can see that others want its
 * host. A Call holds a reference to its BridgeFetches, so it must be dropped first.
 */
#include "server/bridge_fetches.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace server {

namespace asio = boost::asio;

// Every map drops a key when its count reaches zero, so they hold only what is under way.
struct BridgeFetches::Counts {
  // (page, own): a page's own calls are bounded apart from its other calls.
  std::map<std::pair<std::optional<std::int64_t>, bool>, std::size_t> per_page;
  std::size_t page_calls = 0;
  std::size_t own_calls = 0;
  std::map<std::string, std::size_t> fetching_per_host;
  std::size_t fetching = 0;
  std::size_t page_fetching = 0;
  std::map<std::string, std::size_t> waiting_per_host;
};

BridgeFetches::BridgeFetches() : counts_(std::make_unique<Counts>()) {}
BridgeFetches::~BridgeFetches() = default;

std::unique_ptr<BridgeFetches::Call> BridgeFetches::enter(const BridgeFetchLimits& limits,
                                                          std::optional<std::int64_t> page, std::string host,
                                                          bool own) {
  std::lock_guard lock(mutex_);
  Counts& c = *counts_;
  std::size_t& in_all = own ? c.own_calls : c.page_calls;
  const std::size_t bound = own ? limits.own_calls : limits.page_calls;
  const auto key = std::pair(page, own);
  // operator[] adds a zero entry for a new key; a refusal erases it again.
  std::size_t& of_page = c.per_page[key];
  if (in_all >= bound || of_page >= limits.calls_per_page) {
    if (of_page == 0) c.per_page.erase(key);
    return nullptr;
  }
  ++of_page;
  ++in_all;
  return std::unique_ptr<Call>(new Call(*this, limits, page, std::move(host), own));
}

std::size_t BridgeFetches::calls() const {
  std::lock_guard lock(mutex_);
  return counts_->page_calls + counts_->own_calls;
}

bool BridgeFetches::try_start(Call& call) {
  std::lock_guard lock(mutex_);
  Counts& c = *counts_;
  const BridgeFetchLimits& l = call.limits_;
  const auto host = c.fetching_per_host.find(call.host_);
  const std::size_t of_host = host == c.fetching_per_host.end() ? 0 : host->second;
  if (c.fetching >= l.fetches || of_host >= l.fetches_per_host) return false;
  // With fetches 4, a page call starts only while page_fetching is at most 2, so page calls hold
  // at most 3 slots and one is always left for own calls.
  if (!call.own_ && c.page_fetching + 1 >= l.fetches) return false;
  ++c.fetching_per_host[call.host_];
  ++c.fetching;
  if (!call.own_) ++c.page_fetching;
  call.fetching_ = true;
  return true;
}

void BridgeFetches::leave(Call& call) {
  {
    std::lock_guard lock(mutex_);
    Counts& c = *counts_;
    // Only a call that started fetching took fetch counts; every call took a call count.
    if (call.fetching_) {
      if (auto host = c.fetching_per_host.find(call.host_); host != c.fetching_per_host.end() && --host->second == 0)
        c.fetching_per_host.erase(host);
      --c.fetching;
      if (!call.own_) --c.page_fetching;
    }
    --(call.own_ ? c.own_calls : c.page_calls);
    if (auto page = c.per_page.find(std::pair(call.page_, call.own_)); page != c.per_page.end() && --page->second == 0)
      c.per_page.erase(page);
  }
  // Woken outside the lock; each woken waiter tries try_start again.
  freed_.notify_waiters();
}

void BridgeFetches::waits(const std::string& host, bool begins) {
  std::lock_guard lock(mutex_);
  auto& waiting = counts_->waiting_per_host;
  if (begins) {
    ++waiting[host];
  } else if (auto it = waiting.find(host); it != waiting.end() && --it->second == 0) {
    waiting.erase(it);
  }
}

bool BridgeFetches::Call::others_wait() const {
  std::lock_guard lock(owner_.mutex_);
  return owner_.counts_->waiting_per_host.contains(host_);
}

BridgeFetches::Call::~Call() { owner_.leave(*this); }

shell::Task<bool> BridgeFetches::Call::slot(std::chrono::steady_clock::duration max_wait) {
  const auto start = std::chrono::steady_clock::now();
  // Counted as waiting from its first refusal until it leaves here, whichever way.
  struct Waiting {
    BridgeFetches* owner = nullptr;
    const std::string* host = nullptr;
    ~Waiting() {
      if (owner) owner->waits(*host, false);
    }
  } waiting;
  for (;;) {
    // Subscribed before the test, so a slot freed in between is not missed.
    auto waiter = owner_.freed_.subscribe();
    if (owner_.try_start(*this)) co_return true;
    // Registered as a waiter only once, on the first refusal; the Waiting guard unregisters it on
    // every way out, including a co_return from inside the loop.
    if (!waiting.owner) {
      owner_.waits(host_, true);
      waiting.owner = &owner_;
      waiting.host = &host_;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    // The wait below is cut to at most a second, so the time limit is tested again at least that
    // often even when nothing frees a slot.
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= max_wait) co_return false;
    (void)co_await shell::WaitersNotifier::wait_for(
        std::move(waiter), std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), max_wait - waited));
    // Checked again after waking, so a cancelled request does not take a freed slot.
    state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

}  // namespace server
