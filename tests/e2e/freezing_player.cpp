// The player with a window thread that can be stopped on purpose: SIGUSR2 makes its main loop
// run a callback that never returns. Built as a release (ORV_FREEZE_ON_TRIAL), it also stops
// its window thread by itself 2 s after it is on trial and has said that it runs.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "app/app_mode.h"
#include "player/player.h"
#include "shell/main_thread.h"
#include "shell/restart.h"

namespace {

std::atomic<bool> g_freeze{false};

bool word_said() {
  struct stat st {};
  return ::fstat(3, &st) != 0 || !S_ISFIFO(st.st_mode);
}

void stop_window_thread() {
  shell::post_to_main([] {
    for (;;) ::pause();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGUSR2, [](int) { g_freeze = true; });
  std::thread([] {
    using namespace std::chrono_literals;
#ifdef ORV_FREEZE_ON_TRIAL
    for (int i = 0; i < 600 && !(shell::restart_mode() == shell::RestartMode::Trial && word_said()); ++i)
      std::this_thread::sleep_for(100ms);
    if (shell::restart_mode() == shell::RestartMode::Trial) {
      std::this_thread::sleep_for(2s);
      g_freeze = true;
    }
#endif
    // post_to_main refuses until the main loop is set up.
    while (!g_freeze || !shell::post_to_main([] {})) std::this_thread::sleep_for(50ms);
    stop_window_thread();
  }).detach();
  player::run(app::kiosk_requested({argv, static_cast<std::size_t>(argc)}));
}
