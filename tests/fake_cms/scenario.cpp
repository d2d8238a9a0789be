/*
 * Turns a JSON document into a Scenario. load_scenario reads the whole file as bytes and parses it
 * without exceptions, then hands the value to scenario_from_json. scenario_from_json copies each
 * present key into the matching member and leaves the other members at their defaults. Both
 * functions report failure as a message inside std::unexpected instead of throwing.
 */
#include "fake_cms/scenario.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace fake_cms {

std::expected<Scenario, std::string> scenario_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected("scenario: not a JSON object");
  Scenario s;
  try {
    if (j.contains("players"))
      for (const auto& p : j.at("players")) {
        // A player must be an object that carries ActivationCode, because that field is its key.
        // The first player without it rejects the whole scenario.
        if (!p.is_object() || !p.contains("ActivationCode"))
          return std::unexpected("scenario: a player needs an ActivationCode");
        s.players.push_back(p);
      }
    if (j.contains("new_player")) s.new_player = j.at("new_player");
    if (j.contains("codes")) s.codes = j.at("codes").get<std::vector<std::string>>();
    // get<> throws nlohmann::json::exception on a wrong type (e.g. "enable_after_polls": "3"), and
    // the catch below turns that into a "scenario: ..." error.
    if (j.contains("enable_after_polls")) s.enable_after_polls = j.at("enable_after_polls").get<int>();
    if (j.contains("playlist")) s.playlist = j.at("playlist");
    if (j.contains("messages")) s.messages = j.at("messages");
    if (j.contains("category_messages"))
      for (const auto& [k, v] : j.at("category_messages").items()) s.category_messages[k] = v;
    if (j.contains("pinned")) s.pinned = j.at("pinned");
    if (j.contains("modified_messages")) s.modified_messages = j.at("modified_messages");
    if (j.contains("channel")) s.channel = j.at("channel").get<std::string>();
    if (j.contains("files")) s.files = j.at("files").get<std::map<std::string, std::string>>();
    if (j.contains("images")) s.images = j.at("images").get<std::map<std::string, std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("scenario: {}", e.what()));
  }
  return s;
}

std::expected<Scenario, std::string> load_scenario(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("scenario {}: cannot open", file.string()));
  std::stringstream text;
  text << in.rdbuf();
  // With allow_exceptions false, malformed text gives a discarded value instead of a throw, which
  // is tested next.
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded()) return std::unexpected(fmt::format("scenario {}: not JSON", file.string()));
  return scenario_from_json(j);
}

}  // namespace fake_cms
