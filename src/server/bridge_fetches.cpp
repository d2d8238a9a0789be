#include "server/bridge_fetches.h"

#include <boost/asio/this_coro.hpp>

namespace server {

namespace asio = boost::asio;

struct BridgeFetches::Counts {
  std::map<std::optional<std::int64_t>, std::size_t> per_page;  // page calls only
  std::size_t page_calls = 0;
  std::size_t own_calls = 0;
  std::map<std::string, std::size_t> fetching_per_host;
  std::size_t fetching = 0;
  std::size_t page_fetching = 0;
};

BridgeFetches::BridgeFetches() : counts_(std::make_unique<Counts>()) {}
BridgeFetches::~BridgeFetches() = default;

std::unique_ptr<BridgeFetches::Call> BridgeFetches::enter(const BridgeFetchLimits& limits,
                                                          std::optional<std::int64_t> page, std::string host,
                                                          bool own) {
  std::lock_guard lock(mutex_);
  Counts& c = *counts_;
  if (own) {
    if (c.own_calls >= limits.own_calls) return nullptr;
    ++c.own_calls;
  } else {
    std::size_t& of_page = c.per_page[page];
    if (c.page_calls >= limits.page_calls || of_page >= limits.calls_per_page) {
      if (of_page == 0) c.per_page.erase(page);
      return nullptr;
    }
    ++of_page;
    ++c.page_calls;
  }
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
    if (call.fetching_) {
      if (auto host = c.fetching_per_host.find(call.host_); host != c.fetching_per_host.end() && --host->second == 0)
        c.fetching_per_host.erase(host);
      --c.fetching;
      if (!call.own_) --c.page_fetching;
    }
    if (call.own_) {
      --c.own_calls;
    } else {
      --c.page_calls;
      if (auto page = c.per_page.find(call.page_); page != c.per_page.end() && --page->second == 0)
        c.per_page.erase(page);
    }
  }
  freed_.notify_waiters();
}

BridgeFetches::Call::~Call() { owner_.leave(*this); }

shell::Task<bool> BridgeFetches::Call::slot() {
  for (;;) {
    // Subscribed before the test, so a slot freed in between is not missed.
    auto waiter = owner_.freed_.subscribe();
    if (owner_.try_start(*this)) co_return true;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    (void)co_await shell::WaitersNotifier::wait_for(std::move(waiter), std::chrono::seconds(1));
    state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

}  // namespace server
