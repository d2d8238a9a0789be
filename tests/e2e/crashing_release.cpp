// A release that starts well and then crashes: the player itself, with a thread that raises
// SIGSEGV one second after the program's trial has begun (once it has taken over the screen).

#include <chrono>
#include <csignal>
#include <thread>

#include "app/app_mode.h"
#include "player/player.h"
#include "shell/restart.h"

int main(int argc, char** argv) {
  std::thread([] {
    using namespace std::chrono_literals;
    for (int i = 0; i < 1200 && shell::restart_mode() != shell::RestartMode::Trial; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    std::raise(SIGSEGV);
  }).detach();
  player::run(app::kiosk_requested({argv, static_cast<std::size_t>(argc)}));
}
