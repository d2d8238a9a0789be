#pragma once
// Runs one task on a runtime and waits (bounded) for its result on the test's thread.

#include <chrono>
#include <future>
#include <stdexcept>

#include "shell/runtime.h"

namespace testing_support {

template <class T>
T run_task(shell::Runtime& rt, shell::Task<T> task,
           std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  std::promise<T> p;
  auto f = p.get_future();
  // Coroutine lambdas take what they use as parameters: captures die with the closure.
  rt.spawn("test", [](shell::Task<T> t, std::promise<T>& p) -> shell::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p.set_value();
      } else {
        p.set_value(co_await std::move(t));
      }
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  }(std::move(task), p));
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return f.get();
}

}  // namespace testing_support
