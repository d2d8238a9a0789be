#pragma once
// Start at login, the XDG way: an autostart entry "io.orvanteel.player.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) that runs the player's executable
// with no arguments, so a start at login takes its mode from ".env".

#include <expected>
#include <filesystem>
#include <string>

namespace app {

// The autostart folder; fails with "autostart folder: ..." when neither XDG_CONFIG_HOME
// (absolute) nor HOME is set.
std::expected<std::filesystem::path, std::string> autostart_dir();

// The Exec value that starts exe: the path in double quotes, escaped per the Desktop Entry
// rules ("\"", "`", "$", "\\" inside the quotes, "%" doubled, then the string escapes).
std::string desktop_exec(const std::filesystem::path& exe);

// The whole entry file for exe.
std::string desktop_entry(const std::filesystem::path& exe);

// Makes the autostart entry agree with enabled; exe is the executable path captured at start.
// Writes only when the entry differs (via a temporary file and rename); removes it when
// disabled. Errors: "open {}: {}", "set {}: {}", "delete {}: {}".
std::expected<void, std::string> set_autostart(bool enabled, const std::filesystem::path& exe);

}  // namespace app
