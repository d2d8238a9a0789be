#pragma once
// The content proxy: GET /_proxy/<host>[/<rest>] relays https://<host>/<rest> for allowlisted
// hosts (proxy_hosts.h), with root-relative references of HTML and CSS kept inside the proxy
// (proxy_rewrite.h) and 2xx answers kept in a disk cache beside the slides folder for
// Config::proxy_ttl_seconds. Every failure becomes an answer; every answer carries open CORS
// headers and "x-qv-proxy-cache: hit" or "miss". Log target "vorlinax_app_lib::proxy".
//
// The host segment must be a plain authority (letters, digits, "-", "." and an optional port,
// or a bracketed IPv6 literal) naming the host that is fetched. No transfer is limited in
// length: one that sends nothing (no head, or no piece of its body) for
// ProxyUpstreamLimits::silence ends with 502, and the download client gives up on one slower
// than its floor. Upstream fetches pass the page-fetch address guard (proxy_hosts.h): a refused
// address answers 403 "address not allowed".
//
// A miss, or an entry that expired, is fetched once, whole, into a cache copy (proxy_copy.h)
// that every request for it reads while it grows: each gets its first byte as soon as the host
// sent it and waits only for the bytes it asks for, and the copy becomes the entry once whole.
// A range that starts far beyond what the copy holds goes to the host on its own (when the host
// said it serves ranges) and streams back, never kept. An answer the copy declines (not a 200 with a length, HTML or CSS, larger
// than the cache's bound) goes to the request that fetched it alone: held in memory up to
// kProxyBodyLimit and then cached, or streamed through uncached beyond it (refused 502 when it
// is HTML or CSS, which would need the whole text).
//
// Ranges (byte_ranges.h): an entry, a copy and a held body answer any single range themselves
// (206, or 416 past the end). A range asked upstream comes back as its 206, streamed and never
// cached, unless it covers the whole body, which is then kept like a 200; a 200 that ignored it
// is cut to the range here. An answer that cannot serve a range (its length unknown, or not a
// 200) says "Accept-Ranges: none".
//
// An upstream fetch takes a place first (ProxyUpstreamLimits): one host holds only its share,
// and the player's own hosts (is_own_host) keep one that other hosts cannot take. A request
// that finds none within the wait answers 503 "upstream busy"; one whose client goes gives its
// place back within about a second, its transfer stopped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/local_server_state.h"
#include "server/message.h"
#include "server/proxy_entry.h"
#include "server/proxy_upstream.h"
#include "server/router.h"

namespace server {

// Registered in the application to change them (tests); these otherwise.
struct ProxyUpstreamLimits {
  std::size_t places = 6;  // the proxy_upstream permits of shell/outside_work
  std::size_t places_per_host = 3;
  std::chrono::milliseconds max_wait{30'000};
  // The longest an upstream may stay silent, before its head or between pieces of its body.
  std::chrono::milliseconds silence{60'000};
};

// Letters, digits, "-" and "." with an optional ":port", or "[IPv6]" with an optional port.
bool plain_authority(std::string_view host);

// "https://" + host + "/" + rest, then "?" + query when the query is not empty.
std::string proxy_upstream_url(std::string_view host, std::string_view rest, std::string_view query);

// The answer with its headers in order: Content-Type ("application/octet-stream" when the type
// holds a control character), access-control-allow-origin "*", access-control-allow-methods
// "GET, HEAD, OPTIONS", access-control-allow-headers "*", cache-control "no-store" and
// x-qv-proxy-cache.
Response proxy_response(unsigned status, std::string_view content_type, std::string body, bool hit);

// The whole request: allowlist, cache, upstream, rewrite, store. target is the request's
// target, read for its query; range its Range header, when it has one.
Task<Response> proxy_request(LocalServerState& state, std::string host, std::string rest, std::string target,
                             std::optional<std::string> range = std::nullopt);

// The route handlers: "/_proxy/:host" and "/_proxy/:host/" (empty rest), "/_proxy/:host/*rest".
Handler proxy_root(LocalServerState& state);
Handler proxy_path(LocalServerState& state);

}  // namespace server
