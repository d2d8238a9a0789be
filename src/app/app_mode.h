#pragma once
// The operating mode: regular, or kiosk (Ctrl+Q asks before quitting). Chosen once at set-up from
// the command line and ".env", then registered for the rest of the process.

#include <span>
#include <string_view>

#include "shell/app.h"

namespace app {

enum class AppMode { Regular, Kiosk };

}  // namespace app

template <>
struct shell::StateName<app::AppMode> {
  static constexpr std::string_view value = "vorlinax_app_lib::AppMode";
};

namespace app {

// "Regular" or "Kiosk", as the log shows them.
std::string_view mode_name(AppMode mode);

// True when an argument, the program path included, is exactly "--kiosk".
bool kiosk_requested(std::span<char* const> args);

}  // namespace app
