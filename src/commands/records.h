#pragma once
// The records that cross the page-call boundary: those decoded from a command's arguments
// (object form or the array of their fields, unknown keys ignored) and those encoded into its
// answer (keys in a fixed order, absent values as null).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/external_webview.h"
#include "util/json_reader.h"

namespace commands {

// ---- decoded -----------------------------------------------------------------------------------

struct PlayerInfo {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> customer;
  std::optional<std::string> activation_code;
};

// days: exactly seven, Monday first, none for a closed day (the length is checked by the
// argument reader).
struct SaveHoursRequest {
  std::vector<std::optional<app::DayHoursStr>> days;
  std::string mode;
};

struct PowerBiRequest {
  std::string kind;
  std::string group_id;
  std::string item_id;
};

struct MediaItem {
  std::string url;
  std::optional<std::uint64_t> cache_seconds;
  std::optional<bool> cachebusting;
};

// ---- encoded -----------------------------------------------------------------------------------

struct PlayerInfoView {
  std::string local_dir;
  std::uint64_t total_memory_mb = 0;
  std::optional<std::string> last_update_check;
  std::string player_version;
  std::optional<std::string> player_name;
  std::optional<std::string> customer_name;
  std::optional<std::string> session_id;
  std::optional<std::string> playlist_name;
  std::optional<std::string> activation_code;
  std::optional<std::string> ip_address;
  std::optional<std::string> mac_address;
};

struct PlaylistViewItem {
  std::string id;
  std::string name;
  std::optional<std::string> category;
  bool play_all = false;
  bool is_module = false;
};

nlohmann::ordered_json to_json(const PlayerInfoView& view);
nlohmann::ordered_json to_json(const PlaylistViewItem& item);

}  // namespace commands

namespace util::json_reader {
template <>
const RecordDesc& describe<commands::PlayerInfo>();
template <>
const RecordDesc& describe<app::DayHoursStr>();
template <>
const RecordDesc& describe<commands::SaveHoursRequest>();
template <>
const RecordDesc& describe<commands::PowerBiRequest>();
template <>
const RecordDesc& describe<commands::MediaItem>();
template <>
const RecordDesc& describe<app::ShowOptions>();
}  // namespace util::json_reader
