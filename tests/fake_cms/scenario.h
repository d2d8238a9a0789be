#pragma once
// What the fake CMS serves: its players, the playlist, the message lists and the files.
// Tests build one in code; the demo loads one from a JSON file of the same shape.

#include <expected>
#include <filesystem>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_cms {

struct Scenario {
  // Players the CMS knows already, as their Player records (ActivationCode is the key).
  std::vector<nlohmann::json> players;
  // Fields given to every player that GetNewPlayer creates (Name, PlaylistCheckTimeout, ...).
  nlohmann::json new_player = nlohmann::json::object();
  // Codes that GetNewPlayer hands out in this order; generated ones follow.
  std::vector<std::string> codes;
  // A player created by GetNewPlayer is enabled once it has been polled this often (-1: never).
  int enable_after_polls = -1;

  nlohmann::json playlist;                                   // PlaylistResponse; null: 404
  nlohmann::json messages = nlohmann::json::array();         // GetMessagesHtmlByPlayer
  std::map<std::string, nlohmann::json> category_messages;   // GetMessagesHtmlByCategory by categoryId
  std::set<std::string> failing_categories;                  // these categoryIds answer 500
  nlohmann::json pinned = nlohmann::json::array();           // GetPinnedMessagesHtmlByPlayer
  nlohmann::json modified_messages;                          // GetMessageModified as given (null: worked out)
  // When each message last changed ("2024-01-01T00:00:00", UTC): GetMessageModified answers the
  // posted ids changed after its date, GetPlaylistHtmlModified 304 when the playlist's
  // ModifiedOn is not after its date.
  std::map<std::int64_t, std::string> message_changed_on;
  int rebuild_answers = 0;  // so many GetPlaylistHtmlModified requests are answered 205
  std::string channel;                                       // GetPlayerChannel's body
  std::map<std::string, std::string> files;   // by path after the root: "html-template/a.html"
  std::map<std::string, std::string> images;  // api/GetFile/GetImage by ImageName
};

// Reads the JSON form: keys as the members above ("players", "new_player", "codes",
// "enable_after_polls", "playlist", "messages", "category_messages", "pinned",
// "modified_messages", "channel", "files", "images"), all optional.
std::expected<Scenario, std::string> scenario_from_json(const nlohmann::json& j);
std::expected<Scenario, std::string> load_scenario(const std::filesystem::path& file);

}  // namespace fake_cms
