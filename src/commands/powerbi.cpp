/*
 * Requests the embed details for a Power BI report or dashboard and reads them from the JSON
 * answer. The mode variable chooses the route. One route is a GET to the relay, with the ids
 * URL-encoded in the query string. The other is a JSON POST to the CMS address. Both go through
 * fetch_json, and a failure is prefixed with its route and stage. The answer reader accepts
 * several key spellings for the token and the expiry.
 */
#include "commands/powerbi.h"

#include <initializer_list>

#include <fmt/format.h>

#include "commands/json_answer.h"
#include "util/quoted.h"

namespace commands {

namespace {

using nlohmann::json;

// Unreserved characters stay; every other byte becomes %XX.
std::string encode_query_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      // Each byte outside the unreserved set, including each byte of a multi-byte UTF-8 character,
      // becomes two upper-case hex digits. Example: "a b" becomes "a%20b".
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

// The first of keys present in value (an object), whatever it holds; null when none is.
const json* first_present(const json& value, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return nullptr;
  for (const char* key : keys) {
    auto it = value.find(key);
    // The first key found wins even if its value has the wrong type. The caller then reports it
    // missing rather than trying the later keys.
    if (it != value.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

nlohmann::ordered_json to_json(const PowerBiEmbed& embed) {
  nlohmann::ordered_json out;
  out["embed_url"] = embed.embed_url;
  out["embed_token"] = embed.embed_token;
  out["kind"] = embed.kind;
  out["expires_at"] = embed.expires_at ? nlohmann::ordered_json(*embed.expires_at) : nlohmann::ordered_json(nullptr);
  return out;
}

std::optional<std::string_view> powerbi_item_key(std::string_view kind) {
  if (kind == "report") return "reportId";
  if (kind == "dashboard") return "dashboardId";
  // The match is exact, so "Report" or an empty kind gives none, and the command answers "unknown
  // kind".
  return std::nullopt;
}

bool powerbi_uses_relay(const cms::EnvLookup& env) {
  std::optional<std::string> mode = env ? env(std::string(kPowerBiModeVariable)) : std::nullopt;
  // With no lookup or an unset variable, the mode is "cms". The compare ignores ASCII case, so
  // "PHP" also selects the relay.
  return util::ascii_lower(mode.value_or("cms")) == "php";
}

std::string powerbi_relay_url(std::string_view relay_url, std::string_view group_id, std::string_view item_key,
                              std::string_view item_id) {
  // The item key is not encoded, since it comes from powerbi_item_key. Example: group "g 1" and a
  // report give "…?groupId=g%201&reportId=…".
  return fmt::format("{}?groupId={}&{}={}", relay_url, encode_query_component(group_id), item_key,
                     encode_query_component(item_id));
}

std::string powerbi_cms_body(std::string_view group_id, std::string_view item_key, std::string_view item_id) {
  nlohmann::ordered_json body;
  body["groupId"] = std::string(group_id);
  body[std::string(item_key)] = std::string(item_id);
  // With replace, invalid UTF-8 in an id is replaced during dump instead of throwing.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<PowerBiEmbed, std::string> read_powerbi_answer(const json& answer, std::string kind) {
  const json* url = first_present(answer, {"embedUrl"});
  if (!url || !url->is_string()) return std::unexpected(std::string("response missing embedUrl"));
  const json* token = first_present(answer, {"embedToken", "accessToken", "token"});
  // If "embedToken" is present but not a string, this fails even when "accessToken" holds a
  // string.
  if (!token || !token->is_string()) return std::unexpected(std::string("response missing embedToken"));
  const json* expires = first_present(answer, {"expiresAt", "expiration"});
  PowerBiEmbed embed{.embed_url = url->get<std::string>(),
                     .embed_token = token->get<std::string>(),
                     .kind = std::move(kind),
                     .expires_at = std::nullopt};
  // An expiry that is not a string is ignored and stays null.
  if (expires && expires->is_string()) embed.expires_at = expires->get<std::string>();
  return embed;
}

shell::Task<std::expected<PowerBiEmbed, std::string>> fetch_powerbi_embed(shell::Runtime& rt, cms::HttpClient http,
                                                                          PowerBiRequest request, cms::EnvLookup env,
                                                                          PowerBiEndpoints endpoints) {
  const bool relay = powerbi_uses_relay(env);
  const std::optional<std::string_view> key = powerbi_item_key(request.kind);
  // An unknown kind is refused before any request is sent.
  if (!key) co_return std::unexpected(fmt::format("unknown kind: {}", request.kind));
  cms::Request outgoing =
      relay ? cms::Request::get(powerbi_relay_url(endpoints.relay_url, request.group_id, *key, request.item_id))
            : cms::Request::post_json(endpoints.cms_url, powerbi_cms_body(request.group_id, *key, request.item_id));
  auto answer = co_await fetch_json(rt, http.first, std::move(outgoing));
  if (!answer) {
    // Send and status failures are labelled by the request method, and body failures by "body".
    const bool body = answer.error().stage == cms::HttpError::Stage::Body;
    const char* frame = relay ? (body ? "PHP body" : "PHP GET") : (body ? "CMS body" : "CMS POST");
    co_return std::unexpected(fmt::format("{}: {}", frame, answer.error().text));
  }
  co_return read_powerbi_answer(*answer, std::move(request.kind));
}

}  // namespace commands
