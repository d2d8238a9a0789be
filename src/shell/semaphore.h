#pragma once
// A counting semaphore for tasks: acquire() waits (suspending the task, not the thread) until a
// permit is free; the permit is a value that can be moved into another task and gives itself
// back when it is dropped, even after the semaphore object is gone.

#include <cstddef>
#include <memory>

#include "shell/runtime.h"

namespace shell {

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Task<Permit> acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell
