#pragma once
// A task started now and awaited later, for stages that start several tasks and collect their
// results in start order: join() gives the task's value, or the description of the exception
// that escaped it (which then does not panic the process).

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "shell/notify.h"
#include "shell/runtime.h"

namespace shell {

template <class T>
struct Started {
  std::mutex mutex;  // guards the three below
  bool done = false;
  std::optional<T> value;
  std::optional<std::string> failure;
  Notify ended;
};

// The exception's what(), or "unknown exception".
inline std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// T must be default-constructible (the completion receives one when the task threw).
template <class T>
std::shared_ptr<Started<T>> start_task(Runtime& rt, Task<T> task) {
  auto state = std::make_shared<Started<T>>();
  boost::asio::co_spawn(rt.executor(), std::move(task), [state](std::exception_ptr e, T value) {
    {
      std::lock_guard lock(state->mutex);
      if (e)
        state->failure = describe_exception(e);
      else
        state->value = std::move(value);
      state->done = true;
    }
    state->ended.notify_one();
  });
  return state;
}

// The task's value, or the description of what escaped it. One caller per task.
template <class T>
Task<std::expected<T, std::string>> join(std::shared_ptr<Started<T>> state) {
  while (true) {
    {
      std::lock_guard lock(state->mutex);
      if (state->done) {
        if (state->failure) co_return std::unexpected(*state->failure);
        co_return std::move(*state->value);
      }
    }
    co_await state->ended.wait_for(std::chrono::seconds(1));
  }
}

}  // namespace shell
