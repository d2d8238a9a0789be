// A release that crashes right after it has said that it runs: the player itself, with a thread
// that raises SIGSEGV as soon as the program is on trial and its word is out (the word's pipe,
// descriptor 3, is closed), while the program that started it may still be ending.

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "app/app_mode.h"
#include "player/player.h"
#include "shell/restart.h"

namespace {

bool word_said() {
  struct stat st {};
  return ::fstat(3, &st) != 0 || !S_ISFIFO(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {
    using namespace std::chrono_literals;
    for (int i = 0; i < 60000 && !(shell::restart_mode() == shell::RestartMode::Trial && word_said()); ++i)
      std::this_thread::sleep_for(1ms);
    std::raise(SIGSEGV);
  }).detach();
  player::run(app::kiosk_requested({argv, static_cast<std::size_t>(argc)}));
}
