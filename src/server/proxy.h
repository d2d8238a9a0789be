#pragma once
// The content proxy: GET /_proxy/<host>[/<rest>] relays https://<host>/<rest> for allowlisted
// hosts (proxy_hosts.h), with root-relative references of HTML and CSS kept inside the proxy
// (proxy_rewrite.h) and 2xx answers kept in a disk cache beside the slides folder for
// Config::proxy_ttl_seconds. Every failure becomes an answer; every answer carries open CORS
// headers and "x-qv-proxy-cache: hit" or "miss". Log target "vorlinax_app_lib::proxy".
//
// The host segment must be a plain authority (letters, digits, "-", "." and an optional port,
// or a bracketed IPv6 literal) naming the host that is fetched. An upstream body is held in
// memory up to kProxyBodyLimit; a longer one (or one announced longer) is streamed through
// uncached, or refused (502) when it is HTML or CSS, which would need the whole text. No
// transfer is limited in length: one that sends nothing (no head, or no piece of its body) for
// ProxyUpstreamLimits::silence ends with 502, and the download client gives up on one slower
// than its floor. Upstream fetches pass the page-fetch address guard (proxy_hosts.h): a refused
// address answers 403 "address not allowed".
//
// Ranges (byte_ranges.h): a cached entry and a held body answer any single range themselves
// (206, or 416 past the end). On a miss the range goes upstream: its 206 is passed back to the
// page and never cached, unless it covers the whole body, which is then kept like a 200; a 200
// that ignored it is cut to the range here (a streamed one read up to the range's start). An
// answer that cannot serve a range (its length unknown, or not a 200) says "Accept-Ranges: none".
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
#include "server/router.h"

namespace server {

// The desktop browser the proxy presents itself as upstream.
inline constexpr std::string_view kProxyUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";
inline constexpr std::size_t kProxyBodyLimit = std::size_t{32} << 20;

// Registered in the application to change them (tests); these otherwise.
struct ProxyUpstreamLimits {
  std::size_t places = 6;  // the proxy_upstream permits of shell/outside_work
  std::size_t places_per_host = 3;
  std::chrono::milliseconds max_wait{30'000};
  // The longest an upstream may stay silent, before its head or between pieces of its body.
  std::chrono::milliseconds silence{60'000};
};

// One cache entry's record: "<key>.json" beside the body "<key>.bin".
struct CacheMeta {
  std::string content_type;
  std::uint16_t status = 0;
  std::uint64_t fetched_at = 0;  // seconds since the Unix epoch
  bool operator==(const CacheMeta&) const = default;
};

// {"content_type":…,"status":…,"fetched_at":…} without white space; none when the type cannot
// be written as JSON text.
std::optional<std::string> write_cache_meta(const CacheMeta& meta);
// The record, or none unless text is an object with all three keys of their types.
std::optional<CacheMeta> read_cache_meta(std::string_view text);

// SHA-256 of the upstream URL as 64 lower-case hex digits.
std::string proxy_cache_key(std::string_view upstream_url);

// Whether an entry fetched at fetched_at may be served at now (seconds since the epoch): younger
// than ttl, and not dated after now (a clock that went back leaves no entry fresh for ever).
bool entry_fresh(const CacheMeta& meta, std::uint64_t now, std::uint64_t ttl);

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

// Blocking: writes one entry under temporary names unique to this store and renames them into
// place, the record only after the body, so a record never stands beside a body that another
// store wrote halfway. A body that cannot be written takes the old record with it. Nothing is
// logged.
void store_proxy_cache_entry(const std::filesystem::path& dir, const std::filesystem::path& body_path,
                             std::string_view body, std::string_view content_type, std::uint16_t status,
                             const std::filesystem::path& meta_path);

}  // namespace server
