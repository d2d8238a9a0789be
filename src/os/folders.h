#pragma once
// The player's folders, the XDG way: application data and local data both live in
// ${XDG_DATA_HOME:-~/.local/share}/io.orvanteel.player, the log files in its "logs".

#include <expected>
#include <filesystem>
#include <string>

namespace os {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// Fails with "data folder: ..." when neither is usable.
std::expected<std::filesystem::path, std::string> data_home();

// Where ".env", "qvplayer.db", "slides", "proxy-cache" and "updater_channel" live.
std::expected<std::filesystem::path, std::string> app_data_dir();
// Where "logs" and the "media" cache live (the same folder on Linux).
std::expected<std::filesystem::path, std::string> local_data_dir();
std::expected<std::filesystem::path, std::string> log_dir();

// The web engine's website data (storage, cookies) and its disk cache: "webkit" in the
// application-data folder and in ${XDG_CACHE_HOME:-~/.cache}/io.orvanteel.player.
std::expected<std::filesystem::path, std::string> web_data_dir();
std::expected<std::filesystem::path, std::string> web_cache_dir();

// $XDG_RUNTIME_DIR when it is set to an absolute path, else an error.
std::expected<std::filesystem::path, std::string> runtime_dir();

}  // namespace os
