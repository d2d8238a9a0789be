// Linked into the test copies of the program with -Wl,--wrap on the standard library's
// system_clock::now: their wall clock runs ahead (or behind) by the signed seconds written in the
// file that ORV_TEST_CLOCK_STEP_FILE names, read again at most every quarter second, so a test
// can step the clock of a running player.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace {

std::chrono::seconds clock_step() {
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point read_at;
  static std::chrono::seconds step{0};
  const std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (read_at != std::chrono::steady_clock::time_point{} && now - read_at < std::chrono::milliseconds(250)) return step;
  read_at = now;
  step = std::chrono::seconds{0};
  if (const char* file = std::getenv("ORV_TEST_CLOCK_STEP_FILE")) {
    std::ifstream in(file);
    long long seconds = 0;
    if (in >> seconds) step = std::chrono::seconds{seconds};
  }
  return step;
}

}  // namespace

extern "C" std::chrono::system_clock::time_point __real__ZNSt6chrono3_V212system_clock3nowEv();

extern "C" std::chrono::system_clock::time_point __wrap__ZNSt6chrono3_V212system_clock3nowEv() {
  return __real__ZNSt6chrono3_V212system_clock3nowEv() + clock_step();
}
