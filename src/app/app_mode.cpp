/*
 * Names the operating mode for the log and detects an exact "--kiosk" argument, skipping null
 * entries.
 */
#include "app/app_mode.h"

namespace app {

std::string_view mode_name(AppMode mode) { return mode == AppMode::Kiosk ? "Kiosk" : "Regular"; }

bool kiosk_requested(std::span<char* const> args) {
  for (const char* arg : args)
    if (arg && std::string_view(arg) == "--kiosk") return true;
  return false;
}

}  // namespace app
