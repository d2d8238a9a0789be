#pragma once
// The Power BI embed lookup: the embed address and token of a report or dashboard, from the
// CMS's endpoint or from the relay script, as POWERBI_PROXY chooses at each call. One request
// per call on the first HTTP handle; no retry, no cache, and nothing is logged (the answer
// carries a token).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "cms/http.h"
#include "commands/records.h"
#include "shell/runtime.h"

namespace commands {

inline constexpr std::string_view kPowerBiModeVariable = "POWERBI_PROXY";

struct PowerBiEmbed {
  std::string embed_url;
  std::string embed_token;
  std::string kind;
  std::optional<std::string> expires_at;
};

// {"embed_url", "embed_token", "kind", "expires_at" (null when none)} in that order.
nlohmann::ordered_json to_json(const PowerBiEmbed& embed);

// Where the two modes send; tests point both at loopback.
struct PowerBiEndpoints {
  std::string cms_url{app::kPowerBiCmsUrl};
  std::string relay_url{app::kPowerBiRelayUrl};
};

// "reportId" for "report", "dashboardId" for "dashboard" (exact bytes); none for any other kind.
std::optional<std::string_view> powerbi_item_key(std::string_view kind);

// True when POWERBI_PROXY, ASCII lower-cased and not trimmed, is "php"; unset or not UTF-8
// counts as "cms".
bool powerbi_uses_relay(const cms::EnvLookup& env);

// "{relay}?groupId={group}&{key}={item}" with both ids percent-encoded as query components: an
// id can add no parameter and cut no query.
std::string powerbi_relay_url(std::string_view relay_url, std::string_view group_id, std::string_view item_key,
                              std::string_view item_id);

// The CMS mode's body: {"groupId":…,"<item key>":…}, compact, in that order.
std::string powerbi_cms_body(std::string_view group_id, std::string_view item_key, std::string_view item_id);

// The embed from an answer: a string embedUrl ("response missing embedUrl"); the first present
// of embedToken, accessToken, token, which must be a string ("response missing embedToken");
// the first present of expiresAt, expiration, kept when it is a string. Members are looked up
// only in an object.
std::expected<PowerBiEmbed, std::string> read_powerbi_answer(const nlohmann::json& answer, std::string kind);

// The lookup. Errors: "unknown kind: {}" (nothing sent); "PHP GET: {}" / "PHP body: {}" in relay
// mode, "CMS POST: {}" / "CMS body: {}" in CMS mode, around the client's description; the two
// texts of read_powerbi_answer.
shell::Task<std::expected<PowerBiEmbed, std::string>> fetch_powerbi_embed(
    shell::Runtime& rt, cms::HttpClient http, PowerBiRequest request, cms::EnvLookup env = cms::process_env,
    PowerBiEndpoints endpoints = {});

}  // namespace commands
