/*
 * Runs the player, passing what app::kiosk_requested makes of argv.
 */
#include "app/app_mode.h"
#include "player/player.h"

int main(int argc, char** argv) {
  player::run(app::kiosk_requested({argv, static_cast<std::size_t>(argc)}));
}
