#pragma once
// The application context compiled into the program: who it is, the windows the shell opens at
// start, their icon, the page files, the updater's settings and the page's permission set.
// Built once before the main loop (it reads no file and no variable) and read-only after, from
// any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_assets.h"
#include "shell/permissions.h"
#include "shell/window.h"

namespace bundle {

struct Identity {
  std::string product_name;  // "Orvanteel"
  std::string version;       // "1.78.8"
  std::string identifier;    // "io.orvanteel.player"
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// "MAJOR.MINOR.PATCH", each a decimal number without a leading zero. Error: "version {}: {}".
std::expected<Version, std::string> parse_version(std::string_view text);

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  shell::WindowSettings settings;
  bool create = true;  // opened by the shell at start
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the default release manifest; each check sets its own
  // Base64 of the two-line public-key file of the release signing tool: a comment naming the
  // key id, then base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key.
  std::string pubkey;
};

struct AppContext {
  Identity identity;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  shell::WindowIcon default_window_icon;
  UpdaterSettings updater;
  shell::PermissionSet permissions;
  shell::AssetSource assets;
};

// The settings of "main": the player page, borderless 1920 x 1080, not resizable, not full
// screen (set-up places it), media without a gesture.
shell::WindowSettings main_window_settings();

// The context around assets, the page files. Throws only on a fault in its own literals.
AppContext app_context(shell::AssetSource assets);

}  // namespace bundle
