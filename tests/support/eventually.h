#pragma once
// Waiting, with a bound, for something another thread or process does.

#include <chrono>
#include <thread>

namespace testing_support {

// Asks done() every poll until it holds or bound has passed; its last answer.
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace testing_support
