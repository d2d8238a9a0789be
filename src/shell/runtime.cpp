#include "shell/runtime.h"

#include <exception>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "shell/panic.h"

namespace shell {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      try {
        io_.run();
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
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  workers_.clear();
  pool_.stop();
  pool_.join();
}

void Runtime::spawn(std::string name, Task<void> task) {
  asio::co_spawn(io_, std::move(task), [name = std::move(name)](std::exception_ptr ep) {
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
