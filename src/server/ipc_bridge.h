#pragma once
// The page bridge: POST /_ipc/<channel> with the page's argument list as a JSON array and
// "?id=" with the page's own id. Eight channels (names exact): getdata, setpages, getmedia,
// getfields, cachemedia, getSlideDuration, makeModuleNotReady, ready-to-show-template.
// 200 with the channel's result, 500 {"error": text} when it fails, 404 {"error":"unknown
// channel"} for any other name; compact JSON. args[0] is always the page id's slot.
// getdata and cachemedia calls are bounded (BridgeFetches): beyond the bounds, and when a
// waiting call's connection closes, 503 {"error":"too many waiting calls" / "the caller went
// away"}, counted in a warn line at most once a minute. A body of more than 65,536 JSON values
// is refused like one that does not parse; URLs whose host is not a valid host fail "invalid
// host" before anything is learned or fetched.
// Log target "vorlinax_app_lib::ipc_bridge".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "records/records.h"
#include "server/local_server_state.h"
#include "server/message.h"
#include "server/router.h"
#include "shell/events.h"

namespace server {

// The query string read as form data; only "id" (given twice: refused) and "_render" are kept.
// "_render=1" marks the ready signal of a pre-render window: it only ends the pre-render's wait
// and is answered at once, with no event to the pages and no wait for a fade.
struct IpcQuery {
  std::optional<std::string> id;
  bool render = false;
};

// The page id a JSON value names: an integer in the signed 64-bit range, or a text of an
// optional sign and ASCII digits only. Fractions, exponents (5.0 too), overflow: none.
std::optional<std::int64_t> ipc_page_id(const nlohmann::json& value);
// The same text rule for the query's id.
std::optional<std::int64_t> ipc_page_id_text(std::string_view text);

// The channel itself, after extraction. body: any JSON value; only an array gives arguments.
Task<Response> handle_ipc_channel(LocalServerState& state, std::string channel, IpcQuery query,
                                  nlohmann::json body);

// The route handler: checks the content type, reads the query and the body (within the JSON
// reader's size and nesting limits), then handle_ipc_channel. Extraction failures: 415 "Expected
// request with `Content-Type: application/json`", 400 "Failed to parse the request body as
// JSON: ...", 400 "Failed to deserialize query string: ...".
Handler ipc_route(LocalServerState& state);

// The query string read as form data ("+" is a blank, then percent-decoding).
std::expected<IpcQuery, std::string> parse_ipc_query(std::string_view query);

// A media URL made to go through the content proxy: "http(s)://host/tail" becomes
// "http://127.0.0.1:9443/_proxy/host/tail" (an unknown host is offered to discover_host as a
// page's, source "runtime ipc"); local, root-relative and other URLs come back unchanged. None
// when the host is not a valid host (valid_host): getmedia then fails with "invalid host".
std::optional<std::string> proxify_url(std::string_view url, LocalServerState& state);

// What a render gives: the page's path relative to the slides folder, and whether the page was
// written now. Not written: the page on disk was kept because a file the new one would name is
// not there yet; its fingerprint is then not stored, so the page is rendered again later.
struct RenderedPage {
  std::string path;
  bool written = true;
};

// Renders a message's template with the page's fields into its page under the slides folder.
// Registered by the rendering module; until it is, getfields fails with kNoRenderer.
struct MessageRenderer {
  std::function<std::expected<RenderedPage, std::string>(db::Db&, const std::filesystem::path& slides_dir,
                                                        std::int64_t message_id, const std::string& template_file,
                                                        const std::vector<records::Field>& fields)>
      render_message;
};
inline constexpr std::string_view kNoRenderer = "render_message: no message renderer";

// Where the bridge's events go: a registered BridgeEvents sink, else the application's.
struct BridgeEvents {
  std::shared_ptr<shell::EventSink> sink;
};

}  // namespace server
