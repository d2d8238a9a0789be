#pragma once
// The CMS requests that pairing and the sync pass make on the first handle: the URL is the
// base URL followed by the path as plain text; after pairing a request carries ActivationCode
// (the code as stored) and "cache-control: no-cache". Each awaits its transfer on the blocking
// pool and logs nothing: callers log the error text behind their own prefix.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "cms/http.h"
#include "records/records.h"
#include "shell/runtime.h"

namespace cms {

namespace playlist_fetch {
struct Updated {
  records::PlaylistResponse playlist;
};
struct NotModified {};
struct Rebuild {};
}  // namespace playlist_fetch

// 200: Updated with the record; 304: NotModified; 205: Rebuild.
using PlaylistFetch = std::variant<playlist_fetch::Updated, playlist_fetch::NotModified, playlist_fetch::Rebuild>;

// A failed CMS request: the text ("GetPlayer: HTTP status client error (404 Not Found) for url
// (…)") and, when the CMS answered with a status from 400 to 599, that status.
struct CmsError {
  std::string text;
  std::optional<int> status;
};

// Errors: "GetPlaylist: {}" (not sent), "GetPlaylist: HTTP {}" (any status but 200, 205 and 304),
// "Playlist body: {}" (a 200 body that does not read whole as a PlaylistResponse).
shell::Task<std::expected<PlaylistFetch, std::string>> fetch_playlist(shell::Runtime& rt, HttpClient http,
                                                                      std::string url, std::string code);
// fetch_playlist on base_url + "api/Player/GetPlaylistHtml".
shell::Task<std::expected<PlaylistFetch, std::string>> get_playlist_html(shell::Runtime& rt, HttpClient http,
                                                                         std::string base_url, std::string code);

// GET base_url + "api/Player/GetNewPlayer", without the code headers. Errors: "GetNewPlayer: {}"
// (not sent, or status 400 to 599), "GetNewPlayer body: {}".
shell::Task<std::expected<records::Player, CmsError>> get_new_player(shell::Runtime& rt, HttpClient http,
                                                            std::string base_url);
// GET base_url + "api/Player/GetPlayer" with the code. Errors: "GetPlayer: {}", "GetPlayer body: {}".
shell::Task<std::expected<records::Player, CmsError>> get_player(shell::Runtime& rt, HttpClient http,
                                                        std::string base_url, std::string code);

// The request of a paired CMS call: GET url with ActivationCode and "cache-control: no-cache".
Request cms_request(std::string url, const std::string& code);

}  // namespace cms
