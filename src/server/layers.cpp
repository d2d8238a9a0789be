/*
 * Implements the layers declared in layers.h; each layer is a coroutine that gets the request and
 * the next service, and wrap closes a layer over its inner service to make a new service.
 * proxy_via_referer changes the request target before passing it inward, and the CORS preflight
 * answers without going inward at all. The body-rewriting layers call inward first, then check
 * type and status, load the body within a limit, skip non-UTF-8 text, rewrite it, charge the new
 * size to the answer's memory and drop Content-Length. guard_bridge_caller wraps a route handler
 * and answers 403 before that handler runs.
 */
#include "server/layers.h"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

#include "app/managed_state.h"
#include "logging/log.h"
#include "server/local_server.h"
#include "server/proxy_rewrite.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace server {

namespace {

auto logger() { return logging::get("vorlinax_app_lib::local_server"); }

Response bare_500() { return empty_response(http::status::internal_server_error); }

// A body that could not be brought into memory: 503 when only the memory for answers was short.
Response not_loaded(const std::string& error) {
  // Only the exact kAnswerMemoryTaken text gives 503; any other load failure, such as a body over
  // the layer's limit, gives a bare 500.
  return error == kAnswerMemoryTaken ? empty_response(http::status::service_unavailable) : bare_500();
}

// Answers whose body a rewriting layer leaves alone: partial ones, whose bytes are only a part
// of the text, and those that carry none.
bool body_not_rewritten(const Response& r) {
  // Partial answers and the statuses that bodyless_status reports keep their bytes as sent.
  return r.head.result() == http::status::partial_content || bodyless_status(r.head.result());
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // Only the text is lower-cased, so the prefix must already be lower case: "<HEAD>" becomes
  // "<head>" and matches.
  return text.size() >= prefix.size() && util::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains from is not scanned
  // again: from "a" and to "aa" turn "a" into "aa", then the next find starts at 2 and stops.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

Service wrap(Layer layer, Service inner) {
  // The closure owns layer and inner; each call runs the layer with inner as its next.
  return [layer = std::move(layer), inner = std::move(inner)](Request& request) { return layer(request, inner); };
}

Task<Response> cors_layer(Request& request, const Service& next) {
  // The preflight is answered without calling next, so no route and no inner layer sees it, and it
  // gets no no-cache headers.
  if (request.method() == http::verb::options) {
    Response r = empty_response(http::status::ok);
    r.head.set(http::field::access_control_allow_origin, "*");
    r.head.set(http::field::access_control_allow_methods, "*");
    r.head.set(http::field::access_control_allow_headers, "*");
    co_return r;
  }
  Response r = co_await next(request);
  // This is set after the inner answer exists, so it replaces any value set further in.
  r.head.set(http::field::access_control_allow_origin, "*");
  co_return r;
}

std::optional<std::string> proxied_host_from_referer(std::string_view referer) {
  auto url = boost::urls::parse_absolute_uri(referer);
  if (!url) return std::nullopt;
  if (url->host_type() != boost::urls::host_type::ipv4 || url->host_ipv4_address().to_uint() != 0x7f000001u)
    return std::nullopt;
  if (!url->has_port() || url->port().empty() || url->port_number() != kLocalPort) return std::nullopt;
  if (!url->is_path_absolute()) return std::nullopt;
  auto segments = url->encoded_segments();
  auto it = segments.begin();
  if (it == segments.end() || *it != "_proxy") return std::nullopt;
  ++it;
  if (it == segments.end() || (*it).empty()) return std::nullopt;
  return std::string((*it).data(), (*it).size());
}

Task<Response> proxy_via_referer(Request& request, const Service& next) {
  const std::string_view target = request.target();
  const std::string_view path = request_path(target);
  // Requests already aimed at the proxy, the bridge, the shim script or the health check pass as
  // they are, so a proxied page still reaches the bridge and a proxy path is not prefixed twice.
  if (path.starts_with("/_proxy/") || path.starts_with("/_ipc/") || path.starts_with("/_shim.js") ||
      path == "/health")
    co_return co_await next(request);
  auto referer = visible_header(request, http::field::referer);
  if (!referer) co_return co_await next(request);
  auto host = proxied_host_from_referer(*referer);
  if (!host) co_return co_await next(request);

  std::string tail;
  // An origin-form target keeps its path and query whole; an absolute-form target is rebuilt from
  // its path and query. Example: "/img/a.png?x=1" with host "media.host" becomes
  // "/_proxy/media.host/img/a.png?x=1".
  if (target.starts_with('/')) {
    tail = std::string(target);
  } else {
    tail = std::string(path);
    if (const std::string_view q = request_query(target); !q.empty()) tail += "?" + std::string(q);
  }
  std::string rewritten = "/_proxy/" + *host + tail;
  // The host segment comes straight from the Referer, so the result is checked; if it does not
  // parse, the request goes on unchanged.
  const auto valid = boost::urls::parse_origin_form(rewritten);
  if (!valid) {
    logger()->warn("proxy_via_referer: bad rewritten uri {}: {}", rewritten, valid.error().message());
    co_return co_await next(request);
  }
  logger()->debug("proxy_via_referer: {} → {}", target, rewritten);
  // The target is changed in place, so the route selection further in picks the proxy route.
  request.target(rewritten);
  co_return co_await next(request);
}

Task<Response> no_cache_layer(Request& request, const Service& next) {
  Response r = co_await next(request);
  // These are set after the inner answer, replacing any caching headers it carried, proxied
  // answers included.
  r.head.set(http::field::cache_control, "no-store, no-cache, must-revalidate");
  r.head.set(http::field::pragma, "no-cache");
  co_return r;
}

std::string inject_shim(std::string_view html) {
  constexpr std::string_view kHead = "<head>";
  // The script goes after the first "<head>" at any position; "<header>" does not match because
  // the ">" is part of kHead, and "<head lang=...>" does not match either, so the script then goes
  // in front of the whole text.
  for (std::size_t i = 0; i + kHead.size() <= html.size(); ++i) {
    if (html[i] == '<' && starts_with_ignoring_case(html.substr(i), kHead)) {
      std::string out;
      out.reserve(html.size() + kScriptTag.size());
      out.append(html.substr(0, i + kHead.size())).append(kScriptTag).append(html.substr(i + kHead.size()));
      return out;
    }
  }
  std::string out(kScriptTag);
  out.append(html);
  return out;
}

Task<Response> inject_shim_layer(Request& request, const Service& next) {
  Response r = co_await next(request);
  auto type = visible_header(r.head, http::field::content_type);
  // Answers without a Content-Type, and partial or body-less answers, go out untouched.
  if (!type || !type->starts_with("text/html") || body_not_rewritten(r)) co_return r;
  const auto loaded = co_await load_body(r, kHtmlBodyLimit);
  if (!loaded) co_return not_loaded(loaded.error());
  // Text that is not UTF-8 is returned loaded but unchanged.
  if (!util::valid_utf8(r.body)) co_return r;
  r.body = inject_shim(r.body);
  // The grown body is charged again; if the answer budget cannot hold it, the answer becomes 503.
  if (!r.memory.cover(r.body.size())) co_return not_loaded(std::string(kAnswerMemoryTaken));
  r.head.erase(http::field::content_length);
  // The body was just checked as UTF-8, so the charset is stated.
  r.head.set(http::field::content_type, "text/html; charset=utf-8");
  co_return r;
}

// Both orders of the location comparison become one window identity check; then each line that
// calls the parent's addEventListener or removeEventListener is put in a try/catch on that same
// line, keeping its newline.
std::string patch_parent_frame_checks(std::string_view script) {
  std::string text = replace_all(std::string(script), "window.location !== window.parent.location",
                                 "window.parent !== window");
  text = replace_all(std::move(text), "window.parent.location !== window.location", "window.parent !== window");
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // A line includes its newline; the last piece without one is taken whole and then gets "\n" if
    // it is wrapped.
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    if (line.find("window.parent.addEventListener") != std::string_view::npos ||
        line.find("window.parent.removeEventListener") != std::string_view::npos) {
      if (line.ends_with('\n')) line.remove_suffix(1);
      out.append("try { ").append(line).append(" } catch(_){}\n");
    } else {
      out.append(line);
    }
  }
  return out;
}

Task<Response> patch_common_js_layer(Request& request, const Service& next) {
  const std::string_view path = request_path(request.target());
  // A suffix match, so the library is also patched under any prefix, /_proxy/ paths included.
  const bool library = path.ends_with("/libs/_common.js") || path.ends_with("/libs/_common_module.js");
  Response r = co_await next(request);
  if (!library || body_not_rewritten(r)) co_return r;
  const auto loaded = co_await load_body(r, kLibraryBodyLimit);
  if (!loaded) co_return not_loaded(loaded.error());
  if (!util::valid_utf8(r.body)) co_return r;
  r.body = patch_parent_frame_checks(r.body);
  if (!r.memory.cover(r.body.size())) co_return not_loaded(std::string(kAnswerMemoryTaken));
  r.head.erase(http::field::content_length);
  co_return r;
}

std::vector<std::string> rewrite_host_list(const shell::App& app) {
  std::vector<std::string> hosts;
  if (const auto* config = app.try_state<app::Config>()) hosts = config->proxy_hosts;
  if (const auto* discovered = app.try_state<app::DiscoveredHosts>())
    discovered->with([&](const app::LearnedHosts& learned) { hosts.insert(hosts.end(), learned.begin(), learned.end()); });
  hosts.insert(hosts.end(), builtin_rewrite_domains.begin(), builtin_rewrite_domains.end());
  return hosts;
}

Task<Response> rewrite_external_in_text(LocalServerState& state, Request& request, const Service& next) {
  static constexpr std::array<std::string_view, 5> kTextTypes = {"text/html", "text/javascript", "application/javascript",
                                                                 "text/css", "application/json"};
  // The bridge script is the player's own text and names no remote host: it stays as fast to
  // serve however many hosts were learned.
  const std::string_view path = request_path(request.target());
  if (path.starts_with("/_proxy/") || path == "/_shim.js") co_return co_await next(request);
  Response r = co_await next(request);
  // Lower-cased, so "Text/HTML" matches; a missing header becomes "" and matches none of the
  // types.
  const std::string type = util::ascii_lower(visible_header(r.head, http::field::content_type).value_or(""));
  if (std::none_of(kTextTypes.begin(), kTextTypes.end(), [&](std::string_view t) { return type.starts_with(t); }) ||
      body_not_rewritten(r))
    co_return r;
  const std::optional<shell::App> app = state.app();
  // Without the application there is no host list, so the answer passes unchanged.
  if (!app) co_return r;
  const std::vector<std::string> hosts = rewrite_host_list(*app);
  const auto loaded = co_await load_body(r, kHtmlBodyLimit);
  if (!loaded) co_return not_loaded(loaded.error());
  if (!util::valid_utf8(r.body)) co_return r;
  std::string rewritten = rewrite_absolute_urls(r.body, hosts);
  // An unchanged body returns the answer as loaded, and its Content-Length stays.
  if (rewritten == r.body) co_return r;
  r.body = std::move(rewritten);
  if (!r.memory.cover(r.body.size())) co_return not_loaded(std::string(kAnswerMemoryTaken));
  r.head.erase(http::field::content_length);
  co_return r;
}

bool bridge_caller_allowed(const Request& request) {
  static constexpr std::array<std::string_view, 2> kHosts{"127.0.0.1:9443", "localhost:9443"};
  static constexpr std::array<std::string_view, 2> kOrigins{"http://127.0.0.1:9443", "http://localhost:9443"};
  auto host = request.find(http::field::host);
  if (host == request.end()) return false;
  const std::string host_value = util::ascii_lower(host->value());
  if (std::find(kHosts.begin(), kHosts.end(), host_value) == kHosts.end()) return false;
  auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;
  // A request without Origin is allowed; a present Origin must match one of the two texts exactly,
  // letter case included.
  return std::find(kOrigins.begin(), kOrigins.end(), origin->value()) != kOrigins.end();
}

Handler guard_bridge_caller(Handler handler) {
  return [handler = std::move(handler)](Request& request, const RouteParams& params) -> Task<Response> {
    // The 403 is made by a coroutine lambda called at once, so both branches return a Task and the
    // wrapped handler never runs.
    if (!bridge_caller_allowed(request))
      return [](Request&) -> Task<Response> {
        co_return text_response(http::status::forbidden, R"({"error":"caller not allowed"})", "application/json");
      }(request);
    return handler(request, params);
  };
}

}  // namespace server
