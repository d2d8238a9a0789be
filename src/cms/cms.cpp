/*
 * Sends the CMS's pairing and playlist GETs on the first handle and turns each answer into a
 * record or an error text. Every request goes through exchange, which streams the body into memory
 * under kMaxBodyBytes, but only for statuses its caller's predicate accepts. The playlist call
 * then maps 200, 304 and 205 to the three PlaylistFetch cases, while the player calls pass through
 * status_error and parse a Player record.
 */
#include "cms/cms.h"

#include <utility>

#include <fmt/format.h>

namespace cms {

namespace {

// GET with the first handle, the status left to the caller; the body is read only when
// want_body says so for the answer's status.
struct Exchange {
  ResponseHead head;
  std::string body;
  bool too_large = false;
};

shell::Task<HttpResult<Exchange>> exchange(shell::Runtime& rt, Client client, Request request,
                                           bool (*want_body)(int status)) {
  // Shared state, because the chunk callback writes into it on the blocking pool's thread and the
  // coroutine reads it after the transfer returns.
  auto exchange_state = std::make_shared<Exchange>();
  Client::HeadFn on_head = [want_body](const ResponseHead& head) { return want_body(head.status); };
  // Capped while it arrives, not after: the whole body is held in memory.
  Client::ChunkFn on_chunk = [exchange_state](std::string_view piece) {
    // Written as a subtraction so it cannot overflow: with 100 bytes held, a piece is refused once
    // it exceeds kMaxBodyBytes minus 100, so the body never passes the cap.
    if (piece.size() > kMaxBodyBytes - exchange_state->body.size()) {
      exchange_state->too_large = true;
      // Stopping still yields the head, so this flag is what tells an oversized body from a
      // finished one.
      return false;
    }
    exchange_state->body.append(piece);
    return true;
  };
  auto sent = co_await fetch_streaming(rt, std::move(client), std::move(request), std::move(on_head),
                                       std::move(on_chunk));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (exchange_state->too_large) {
    co_return std::unexpected(
        body_error(sent->url, fmt::format("body larger than {} bytes", kMaxBodyBytes)));
  }
  exchange_state->head = std::move(*sent);
  co_return std::move(*exchange_state);
}

// Statuses 400 to 599 are never parsed, so their bodies are not read; every other status is.
bool body_below_400(int status) { return status < 400 || status > 599; }
bool body_on_200(int status) { return status == 200; }

// GetNewPlayer and GetPlayer: not sent and 400 to 599 give "<action>: {}", an unreadable body
// "<action> body: {}".
std::expected<records::Player, CmsError> read_player(const std::string& action, HttpResult<Exchange> got) {
  if (!got) {
    const HttpError& e = got.error();
    if (e.stage == HttpError::Stage::Body)
      return std::unexpected(CmsError{fmt::format("{} body: {}", action, e.text), std::nullopt});
    return std::unexpected(CmsError{fmt::format("{}: {}", action, e.text), std::nullopt});
  }
  // Only 400 to 599 keep their number in CmsError.status; other statuses such as 204 fall through
  // and their body is parsed as a Player.
  if (auto bad = status_error(got->head))
    return std::unexpected(CmsError{fmt::format("{}: {}", action, bad->text), bad->status});
  auto player = records::from_text<records::Player>(got->body);
  if (!player) return std::unexpected(CmsError{fmt::format("{} body: {}", action, player.error()), std::nullopt});
  return std::move(*player);
}

shell::Task<std::expected<records::Player, CmsError>> player_request(shell::Runtime& rt, HttpClient http,
                                                            std::string action, Request request) {
  auto pending = exchange(rt, http.first, std::move(request), body_below_400);
  auto got = co_await std::move(pending);
  co_return read_player(action, std::move(got));
}

}  // namespace

Request cms_request(std::string url, const std::string& code) {
  Request r = Request::get(std::move(url));
  r.header("ActivationCode", code).header("cache-control", "no-cache");
  return r;
}

shell::Task<std::expected<PlaylistFetch, std::string>> fetch_playlist(shell::Runtime& rt, HttpClient http,
                                                                      std::string url, std::string code) {
  Request request = cms_request(std::move(url), code);
  auto pending = exchange(rt, http.first, std::move(request), body_on_200);
  auto got = co_await std::move(pending);
  if (!got) {
    if (got.error().stage == HttpError::Stage::Body)
      co_return std::unexpected(fmt::format("Playlist body: {}", got.error().text));
    co_return std::unexpected(fmt::format("GetPlaylist: {}", got.error().text));
  }
  // A 304 or 205 body was never read, since body_on_200 declined it; only a 200 body must read
  // whole as a PlaylistResponse.
  switch (got->head.status) {
    case 200: {
      auto playlist = records::from_text<records::PlaylistResponse>(got->body);
      if (!playlist) co_return std::unexpected(fmt::format("Playlist body: {}", playlist.error()));
      co_return playlist_fetch::Updated{std::move(*playlist)};
    }
    case 304:
      co_return playlist_fetch::NotModified{};
    case 205:
      co_return playlist_fetch::Rebuild{};
    // Any other status, 4xx and 5xx included, becomes text such as "GetPlaylist: HTTP 404", with
    // no reason phrase.
    default:
      co_return std::unexpected(fmt::format("GetPlaylist: HTTP {}", got->head.status));
  }
}

shell::Task<std::expected<PlaylistFetch, std::string>> get_playlist_html(shell::Runtime& rt, HttpClient http,
                                                                         std::string base_url, std::string code) {
  auto fetched = fetch_playlist(rt, http, base_url + "api/Player/GetPlaylistHtml", std::move(code));
  co_return co_await std::move(fetched);
}

shell::Task<std::expected<records::Player, CmsError>> get_new_player(shell::Runtime& rt, HttpClient http,
                                                            std::string base_url) {
  auto asked = player_request(rt, http, "GetNewPlayer", Request::get(base_url + "api/Player/GetNewPlayer"));
  co_return co_await std::move(asked);
}

shell::Task<std::expected<records::Player, CmsError>> get_player(shell::Runtime& rt, HttpClient http,
                                                        std::string base_url, std::string code) {
  auto asked = player_request(rt, http, "GetPlayer", cms_request(base_url + "api/Player/GetPlayer", code));
  co_return co_await std::move(asked);
}

}  // namespace cms
