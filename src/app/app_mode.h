#pragma once
// The operating mode: regular, or kiosk (Ctrl+Q asks before quitting). Chosen once at set-up from
// the command line and ".env", then registered for the rest of the process.

#include <span>
#include <string_view>

namespace app {

enum class AppMode { Regular, Kiosk };

// "Regular" or "Kiosk", as the log shows them.
std::string_view mode_name(AppMode mode);

// True when an argument, the program path included, is exactly "--kiosk".
bool kiosk_requested(std::span<char* const> args);

}  // namespace app
