#include "shell/notify.h"

#include <algorithm>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace shell {

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Waits until the channel receives or the timeout passes. True when it received.
Task<bool> receive_for(Channel& ch, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result = co_await (ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return result.index() == 0;
}

}  // namespace

struct Notify::Impl {
  std::mutex mutex;
  bool pending = false;
  std::list<std::shared_ptr<Channel>> waiters;
};

Notify::Notify() : impl_(std::make_unique<Impl>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->waiters.empty()) {
    impl_->pending = true;
    return;
  }
  auto ch = impl_->waiters.front();
  impl_->waiters.pop_front();
  ch->try_send(boost::system::error_code{});
}

Task<bool> Notify::wait_for(std::chrono::steady_clock::duration timeout) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->pending) {
      impl_->pending = false;
      co_return true;
    }
    ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    impl_->waiters.push_back(ch);
  }
  // A wait destroyed with its stopped runtime takes its channel along: a channel must not
  // outlive the context it was made on.
  struct Forget {
    Impl& impl;
    const std::shared_ptr<Channel>& ch;
    ~Forget() {
      std::lock_guard lock(impl.mutex);
      auto it = std::find(impl.waiters.begin(), impl.waiters.end(), ch);
      if (it != impl.waiters.end()) impl.waiters.erase(it);
    }
    bool still_waiting() {
      std::lock_guard lock(impl.mutex);
      return std::find(impl.waiters.begin(), impl.waiters.end(), ch) != impl.waiters.end();
    }
  } forget{*impl_, ch};
  if (co_await receive_for(*ch, timeout)) co_return true;
  // A notification picked us just as the timeout fired: take it rather than lose it.
  co_return !forget.still_waiting();
}

// A wake-up is recorded here until the wait starts; the channel is made then, on the awaiting
// task's executor, so a runtime that stops takes its pending waits with it.
class WaitersNotifier::Waiter {
 public:
  void wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    if (channel_) channel_->try_send(boost::system::error_code{});
  }
  // The channel to wait on, or none when already woken.
  std::shared_ptr<Channel> start(const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex_);
    if (woken_) return nullptr;
    channel_ = std::make_shared<Channel>(ex, 1);
    return channel_;
  }

 private:
  std::mutex mutex_;
  bool woken_ = false;
  std::shared_ptr<Channel> channel_;
};

struct WaitersNotifier::Impl {
  std::mutex mutex;
  std::vector<std::weak_ptr<Waiter>> waiters;
};

WaitersNotifier::WaitersNotifier() : impl_(std::make_shared<Impl>()) {}
WaitersNotifier::~WaitersNotifier() = default;

void WaitersNotifier::notify_waiters() {
  std::vector<std::weak_ptr<Waiter>> current;
  {
    std::lock_guard lock(impl_->mutex);
    current.swap(impl_->waiters);
  }
  for (auto& w : current)
    if (auto s = w.lock()) s->wake();
}

std::shared_ptr<WaitersNotifier::Waiter> WaitersNotifier::subscribe() {
  auto w = std::make_shared<Waiter>();
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->waiters, [](const auto& p) { return p.expired(); });
  impl_->waiters.push_back(w);
  return w;
}

Task<bool> WaitersNotifier::wait_for(std::shared_ptr<Waiter> waiter,
                                     std::chrono::steady_clock::duration timeout) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Channel> channel = waiter->start(ex);
  if (!channel) co_return true;
  co_return co_await receive_for(*channel, timeout);
}

Task<bool> WaitersNotifier::wait_for(std::chrono::steady_clock::duration timeout) {
  co_return co_await wait_for(subscribe(), timeout);
}

bool WaitersNotifier::has_waiters() const {
  std::lock_guard lock(impl_->mutex);
  return std::any_of(impl_->waiters.begin(), impl_->waiters.end(), [](const auto& w) { return !w.expired(); });
}

}  // namespace shell
