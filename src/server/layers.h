#pragma once
// The layers that every answer of the local server passes, and the guard of the page bridge.
// From the outside in: the CORS layer, proxy_via_referer, (the route selection), no_cache_layer,
// inject_shim_layer, patch_common_js_layer, rewrite_external_in_text. The body-rewriting
// layers read a body whole within their limit (a bare 500 beyond it; a bare 503 when the memory
// for answers cannot hold it, answer_memory.h), leave bodies that are not
// UTF-8 as they are, drop Content-Length when they replace one, and pass partial (206) and
// body-less answers through untouched.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "server/local_server_state.h"
#include "server/message.h"
#include "server/router.h"

namespace server {

using Layer = std::function<Task<Response>(Request&, const Service& next)>;

// The service that runs layer around inner.
Service wrap(Layer layer, Service inner);

inline constexpr std::string_view kScriptTag = "<script src=\"/_shim.js\"></script>";
inline constexpr std::size_t kHtmlBodyLimit = 32 * 1024 * 1024;
inline constexpr std::size_t kLibraryBodyLimit = 8 * 1024 * 1024;

// Access-Control-Allow-Origin "*" on every answer; OPTIONS answered here (200, empty, any method
// and header allowed) without going further in.
Task<Response> cors_layer(Request& request, const Service& next);

// A root-relative request made by a page that came through the content proxy goes to the proxy
// route of that page's host, as told by its Referer.
Task<Response> proxy_via_referer(Request& request, const Service& next);
// The host segment of a Referer that names a proxied page of this server
// (scheme ignored, host exactly 127.0.0.1, port 9443 written, path "/_proxy/<host>/..."), as
// the URL holds it (percent-encoding and letter case kept).
std::optional<std::string> proxied_host_from_referer(std::string_view referer);

// Cache-Control "no-store, no-cache, must-revalidate" and Pragma "no-cache" on every answer.
Task<Response> no_cache_layer(Request& request, const Service& next);

// The page bridge's script tag in every "text/html" answer.
Task<Response> inject_shim_layer(Request& request, const Service& next);
// html with the script tag right after the first "<head>" (letter case ignored), or in front.
std::string inject_shim(std::string_view html);

// The shared template library ("/libs/_common.js", "/libs/_common_module.js") made to work
// inside a frame whose parent is another origin.
Task<Response> patch_common_js_layer(Request& request, const Service& next);
std::string patch_parent_frame_checks(std::string_view script);

// The page bridge only answers pages of this server: Host must be 127.0.0.1:9443 or
// localhost:9443, and an Origin, when one is sent, that server's own origin. Other callers get
// 403 and the handler does not run.
// Domains whose URLs text answers always have pointed at the proxy: the last four built-in
// proxy hosts.
inline constexpr std::span<const std::string_view, 4> builtin_rewrite_domains =
    std::span<const std::string_view, app::kBuiltinProxyHosts.size()>(app::kBuiltinProxyHosts).last<4>();

// The hosts of rewrite_external_in_text, built anew for each answer: Config::proxy_hosts, the
// learned hosts (copied under their lock), then builtin_rewrite_domains. Duplicates stay.
std::vector<std::string> rewrite_host_list(const shell::App& app);

// Absolute http(s) URLs of those hosts in text answers ("text/html", "text/javascript",
// "application/javascript", "text/css", "application/json" as prefixes of the lower-cased type)
// point at the proxy (rewrite_absolute_urls). Answers under /_proxy/ pass untouched; a body
// that does not change keeps its Content-Length.
Task<Response> rewrite_external_in_text(LocalServerState& state, Request& request, const Service& next);

bool bridge_caller_allowed(const Request& request);
Handler guard_bridge_caller(Handler handler);

}  // namespace server
