/*
 * Encodes the two answer records into ordered JSON objects and registers for util::json_reader the
 * field tables of the six decoded records. In an ordered_json object, keys stay in the order they
 * are assigned, so the order of the assignments in each to_json is the key order of the answer.
 * or_null turns an absent optional into null, so each key of each to_json appears in every answer.
 * Each describe specialization builds its table once, in a function-local static, and then returns
 * the same reference on every call.
 */
#include "commands/records.h"

namespace commands {

namespace {

// An absent value becomes an explicit null rather than a missing key.
nlohmann::ordered_json or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const PlayerInfoView& view) {
  // Moving or adding an assignment here changes the key order the page receives.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["local_dir"] = view.local_dir;
  out["total_memory_mb"] = view.total_memory_mb;
  out["last_update_check"] = or_null(view.last_update_check);
  out["player_version"] = view.player_version;
  out["player_name"] = or_null(view.player_name);
  out["customer_name"] = or_null(view.customer_name);
  out["session_id"] = or_null(view.session_id);
  out["playlist_name"] = or_null(view.playlist_name);
  out["activation_code"] = or_null(view.activation_code);
  out["ip_address"] = or_null(view.ip_address);
  out["mac_address"] = or_null(view.mac_address);
  return out;
}

nlohmann::ordered_json to_json(const PlaylistViewItem& item) {
  // Same scheme as above: id, name, category, play_all, is_module in that order, with category
  // null when absent.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = item.id;
  out["name"] = item.name;
  out["category"] = or_null(item.category);
  out["play_all"] = item.play_all;
  out["is_module"] = item.is_module;
  return out;
}

}  // namespace commands

namespace util::json_reader {

using commands::MediaItem;
using commands::PlayerInfo;
using commands::PowerBiRequest;
using commands::SaveHoursRequest;
// Short names for the presence marks attached to each field below.
constexpr auto req = Presence::required;
constexpr auto opt = Presence::optional;

template <>
const RecordDesc& describe<PlayerInfo>() {
  // The static is initialised once, on the first call, and that initialisation is thread-safe, so
  // concurrent first decodes share one table that lives until the program exits.
  static const RecordDesc desc = record("PlayerInfo", {
      field<&PlayerInfo::name>("name", opt),
      field<&PlayerInfo::version>("version", opt),
      field<&PlayerInfo::customer>("customer", opt),
      field<&PlayerInfo::activation_code>("activation_code", opt),
  });
  return desc;
}

template <>
const RecordDesc& describe<app::DayHoursStr>() {
  static const RecordDesc desc = record("DayHoursStr", {
      field<&app::DayHoursStr::open>("open", req),
      field<&app::DayHoursStr::close>("close", req),
  });
  return desc;
}

template <>
const RecordDesc& describe<SaveHoursRequest>() {
  static const RecordDesc desc = record("SaveHoursRequest", {
      field<&SaveHoursRequest::days>("days", req),
      field<&SaveHoursRequest::mode>("mode", req),
  });
  return desc;
}

template <>
const RecordDesc& describe<PowerBiRequest>() {
  static const RecordDesc desc = record("PowerBiRequest", {
      field<&PowerBiRequest::kind>("kind", req),
      field<&PowerBiRequest::group_id>("group_id", req),
      field<&PowerBiRequest::item_id>("item_id", req),
  });
  return desc;
}

template <>
const RecordDesc& describe<MediaItem>() {
  // Only url is required. cache_media reads an absent cachebusting as false through
  // value_or(false).
  static const RecordDesc desc = record("MediaItem", {
      field<&MediaItem::url>("url", req),
      field<&MediaItem::cache_seconds>("cache_seconds", opt),
      field<&MediaItem::cachebusting>("cachebusting", opt),
  });
  return desc;
}

template <>
const RecordDesc& describe<app::ShowOptions>() {
  // user_agent is the only optional field. The url and all four geometry fields must be present.
  static const RecordDesc desc = record("ShowOptions", {
      field<&app::ShowOptions::url>("url", req),
      field<&app::ShowOptions::user_agent>("user_agent", opt),
      field<&app::ShowOptions::x>("x", req),
      field<&app::ShowOptions::y>("y", req),
      field<&app::ShowOptions::width>("width", req),
      field<&app::ShowOptions::height>("height", req),
  });
  return desc;
}

}  // namespace util::json_reader
