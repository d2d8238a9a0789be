#include "shell/runtime.h"

#include <exception>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "shell/panic.h"

namespace shell {

namespace {

// An io_context's shutdown (which destroys its queued handlers and pending operations) is
// protected; a derived class's member pointer reaches it.
struct ContextShutdown : asio::execution_context {
  static void run(asio::execution_context& context) {
    void (asio::execution_context::*shutdown)() = &ContextShutdown::shutdown;
    (context.*shutdown)();
  }
};

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_work_(asio::make_work_guard(blocking_io_)) {
  start_threads(io_, workers);
  start_threads(blocking_io_, blocking_threads);
}

void Runtime::start_threads(asio::io_context& io, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([&io] {
      // A stack overflow on this thread must still reach the fatal-signal handler.
      AltSignalStack alt_stack;
      try {
        io.run();
      } catch (const std::exception& e) {
        panic(std::string("runtime worker: ") + e.what());
      } catch (...) {
        panic("runtime worker: unknown exception");
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_io_.stop();
  bool all_joined = true;
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      all_joined = false;
    } else {
      t.join();
    }
  }
  threads_.clear();
  // The suspended tasks go now, not with the contexts: a task holding the application would
  // otherwise keep this runtime, its owner, alive for ever.
  // A destroyed suspended task posts the unwinding of its frames to its own executor, and a
  // task awaiting the blocking pool sits inside the other context's handler: the contexts are
  // cleared in turn, one round per hop between them, far more rounds than any task nests.
  if (all_joined) {
    for (int round = 0; round < 8; ++round) {
      ContextShutdown::run(io_);
      ContextShutdown::run(blocking_io_);
    }
  }
}

void Runtime::spawn(std::string name, Task<void> task) { spawn(io_.get_executor(), std::move(name), std::move(task)); }

void Runtime::spawn(asio::any_io_executor ex, std::string name, Task<void> task) {
  asio::co_spawn(std::move(ex), std::move(task), [name = std::move(name)](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      panic("task " + name + ": " + e.what());
    } catch (...) {
      panic("task " + name + ": unknown exception");
    }
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace shell
