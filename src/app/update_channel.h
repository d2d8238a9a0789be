#pragma once
// The update channel set for this player: the file "updater_channel" in the application-data
// folder holds one channel word; any channel but the release channel has its own manifest.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app {

// The manifest URL of the player's channel as a one-element list, or nothing when no channel
// other than release is set (the caller then uses Config's update_url + "latest.json"). The
// file is read afresh each call; a word with characters other than a-z, 0-9, "-" and "_" is
// rejected with a warning. The channel outranks UPDATE_URL: its URL is built from the
// built-in release manifest URL.
std::optional<std::vector<std::string>> updater_manifest_url(const std::filesystem::path& app_data_dir);

// The same for the player's own application-data folder; nothing when it cannot be resolved.
std::optional<std::vector<std::string>> updater_manifest_url();

}  // namespace app
