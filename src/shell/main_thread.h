#pragma once
// The GTK main loop on the process's main thread, and the ways other threads reach it.
// Every GTK/WebKit call runs there.

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace shell {

// Initialises GTK on the calling thread, which becomes the main thread.
// False when no display can be opened.
bool main_loop_init();
// Runs the loop until main_loop_quit; returns the exit code given there.
int main_loop_run();
// Why main_loop_run returned: main_loop_quit was called (a person's quit), SIGTERM came (see
// quit_on_sigterm), or the loop ended with neither.
enum class LoopEnd { Asked, Signal, Unasked };
LoopEnd main_loop_end();
// Ends main_loop_run with code (callable from any thread).
void main_loop_quit(int code);
bool is_main_thread();
// From main_loop_init on: SIGTERM or SIGHUP calls on_term ("SIGTERM" or "SIGHUP") on the main
// thread and then ends main_loop_run with code 0. The stop is noted at once (stop_asked,
// restart.h), for a window thread that hangs and never gets to it.
void quit_on_sigterm(std::function<void(std::string_view signal)> on_term);

// Queues fn to run on the main loop; an exception escaping it is a panic.
// False when it cannot be queued.
bool post_to_main(std::function<void()> fn);

inline constexpr std::chrono::milliseconds kMainCallTimeout{5000};
// The errors of a main-thread call that did not run, or did not finish in time.
inline constexpr std::string_view kMainDispatchFailed = "run_on_main dispatch failed: ";
inline constexpr std::string_view kMainCallTimedOut = "main-thread call timed out";

// Runs fn on a main thread that post queues work to, and waits at most timeout for its
// result; at once when on_main says the caller is already there. The core of run_on_main and
// of the window layer's call_on_main. Errors: "run_on_main dispatch failed: main loop
// unavailable" (post refused), "main-thread call timed out" (the call still runs later; its
// result is dropped).
template <class F, class Post>
auto run_on_main_via(bool on_main, Post&& post, F fn, std::chrono::milliseconds timeout)
    -> std::expected<std::invoke_result_t<F>, std::string> {
  using R = std::invoke_result_t<F>;
  if (on_main) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  bool queued = std::forward<Post>(post)(std::function<void()>([promise, f = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      promise->set_value();
    } else {
      promise->set_value(f());
    }
  }));
  if (!queued) return std::unexpected(std::string(kMainDispatchFailed) + "main loop unavailable");
  if (future.wait_for(timeout) != std::future_status::ready) return std::unexpected(std::string(kMainCallTimedOut));
  if constexpr (std::is_void_v<R>) {
    future.get();
    return {};
  } else {
    return future.get();
  }
}

// Runs fn on the main thread and waits at most timeout for its result. On the main thread
// it runs at once. Errors: "run_on_main dispatch failed: <cause>", "main-thread call timed out".
// A timed-out call still runs later; its result is dropped.
template <class F>
auto run_on_main(F fn, std::chrono::milliseconds timeout = kMainCallTimeout)
    -> std::expected<std::invoke_result_t<F>, std::string> {
  return run_on_main_via(is_main_thread(), post_to_main, std::move(fn), timeout);
}

}  // namespace shell
