#pragma once
// Which remote hosts the content proxy relays for: the configured patterns (Config::proxy_hosts)
// and the hosts learned while running (app::DiscoveredHosts). A pattern is an exact host, or
// "*." and a suffix that admits any longer host ending with it (no dot required in front).
// Host letter case never matters. Log target "vorlinax_app_lib::proxy".

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/learned_hosts.h"
#include "cms/address_guard.h"
#include "shell/app.h"

namespace server {

// Pure: the pattern test shared by the allow decision and the learning.
bool host_matches(std::string_view pattern, std::string_view host);

// A host as an address names it, port included: a name of at most 253 bytes (one final dot
// aside) whose dot-separated labels are 1 to 63 letters, digits and hyphens (an IPv4 literal is
// one), or an IPv6 literal in brackets; then an optional ":port" of 1 to 5 digits up to 65535.
// With wildcard, "*." may stand in front of a name. Nothing else is learned, fetched or logged
// as a host.
bool valid_host(std::string_view host, bool wildcard = false);

// Whether host (as an address names it, port included when written; default_port otherwise)
// serves the player's own content: BASE_URL's or CMS_URL's host, a host PROXY_HOSTS names
// exactly, or a host the playlist's modules taught. Fetches to these keep room that pages
// cannot take. A name that only a wildcard covers, the operator's or a built-in one, is a
// page's: a page can make up any number of names under it.
bool is_own_host(const shell::App& app, std::string_view host, std::uint16_t default_port);

// The key of a host's share of fetch slots: the host as the resolver reads it, with its port
// (default_port when none is written), so that every spelling of one address shares it.
std::string fetch_host_key(const cms::HostReading& host, std::uint16_t default_port);

// Whether host:port is the player's own server (LOCAL_ORIGIN) as the page fetch guard reads it.
bool is_own_server(const cms::HostReading& host, std::uint16_t port);

// A configured pattern, then a learned entry, admits host. Without DiscoveredHosts registered
// only the configured patterns count.
bool is_host_allowed(const shell::App& app, std::string_view host);

// Learns host (lower-cased) from kind unless it is not a valid host (valid_host, wildcards
// allowed; nothing is logged then), it is local (it begins with "127.0.0.1" or
// "localhost", or is "[::1]") or, for a page, already admitted. A new host is logged once:
// "proxy: discovered new host '{}' from {}" with source saying where it came from. A page's
// host past the cap (app::LearnedHosts) is refused, with a warning at most once a minute.
// The content's hosts are recorded as the content's even when a pattern or a page admitted
// them first (silently then), so they count as the player's own (is_own_host).
void discover_host(const shell::App& app, std::string_view host, app::HostSource kind, std::string_view source);

// The address rule of every fetch a page can drive through the server (proxy, getdata,
// cachemedia): the operator's hosts and the server's own origin may be loopback, nothing else;
// not the built-in patterns, not learned hosts.
std::shared_ptr<const cms::AddressGuard> page_fetch_guard(const shell::App& app);

// The lower-cased hosts of the http:// and https:// URLs in text (the scheme matched exactly, in
// lower case), without user part or port; only hosts with a dot.
std::set<std::string> extract_url_hosts(std::string_view text);

// Called at start and after every sync pass, whether or not the playlist changed: learns
// the hosts of every module's DataUrl and ImageUrl as content (source "module {id} DataUrl" /
// "ImageUrl").
// Does nothing without a database; a failed read logs "learn_hosts_from_playlist: {}" at warn.
void learn_hosts_from_playlist(const shell::App& app);

}  // namespace server
