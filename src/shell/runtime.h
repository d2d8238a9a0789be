#pragma once
// The task runtime: coroutine tasks on worker threads, a pool for blocking work (libcurl, files,
// SQLite) awaited from tasks, and timers; an exception that escapes a task is a panic.
// g++ 12 miscompiles two coroutine patterns: the two rules that avoid them are at blocking().

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace shell {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 3, unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  // The blocking pool's executor, for work posted there directly (a strand over it, say).
  asio::any_io_executor blocking_executor() { return blocking_io_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Starts a task that nobody awaits. An exception escaping it panics with the task's name.
  void spawn(std::string name, Task<void> task);
  // The same on ex (a strand over executor(), say).
  void spawn(asio::any_io_executor ex, std::string name, Task<void> task);

  // Runs fn on the blocking pool; the awaiting task resumes on its own executor with the
  // result (or the exception fn threw).
  // g++ 12: a lambda temporary inside a co_await has its captures destroyed twice, so name it
  // first (auto job = [..]{..}; co_await rt.blocking(std::move(job))); and a variable declared in
  // an `if` condition must not live across a later co_await: declare it before the `if`.
  template <class F>
  Task<std::invoke_result_t<F>> blocking(F fn) {
    using R = std::invoke_result_t<F>;
    // A coroutine function taking fn as a parameter, not a capturing coroutine lambda, whose
    // captures g++ 12 would also destroy twice.
    Task<R> on_pool = call<R, F>(std::move(fn));
    // Blocking work cannot be cancelled; the awaiting task's cancellation must not reach the job
    // on the pool's thread, where asio would throw it after fn has returned.
    co_return co_await asio::co_spawn(blocking_io_.get_executor(), std::move(on_pool),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }

  // Stops the workers and joins them. Tasks still suspended are destroyed.
  void stop();

 private:
  template <class R, class F>
  static Task<R> call(F fn) {
    co_return fn();
  }

  void start_threads(asio::io_context& io, unsigned count);

  asio::io_context io_;
  asio::io_context blocking_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work_;
  std::vector<std::thread> threads_;
};

// A pause on the awaiting task's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Injectable pause, so loops can be tested without waiting real time.
using SleepFn = std::function<Task<void>(std::chrono::steady_clock::duration)>;
inline SleepFn real_sleep() {
  return [](std::chrono::steady_clock::duration d) { return sleep_for(d); };
}

}  // namespace shell
