#pragma once
// Which remote hosts the content proxy relays for: the configured patterns (Config::proxy_hosts)
// and the hosts learned while running (app::DiscoveredHosts). A pattern is an exact host, or
// "*." and a suffix that admits any longer host ending with it (no dot required in front).
// Host letter case never matters. Log target "vorlinax_app_lib::proxy".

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

// A configured pattern, then a learned entry, admits host. Without DiscoveredHosts registered
// only the configured patterns count.
bool is_host_allowed(const shell::App& app, std::string_view host);

// Learns host (lower-cased) from kind unless it is local (it begins with "127.0.0.1" or
// "localhost", or is "[::1]") or already admitted. A new host is logged once:
// "proxy: discovered new host '{}' from {}" with source saying where it came from. A page's
// host past the cap (app::LearnedHosts) is refused, with a warning at most once a minute.
void discover_host(const shell::App& app, std::string_view host, app::HostSource kind, std::string_view source);

// The address rule of every fetch a page can drive through the server (proxy, getdata,
// cachemedia): the operator's hosts and the server's own origin may be loopback, nothing else;
// not the built-in patterns, not learned hosts.
std::shared_ptr<const cms::AddressGuard> page_fetch_guard(const shell::App& app);

// The lower-cased hosts of the http:// and https:// URLs in text (the scheme matched exactly, in
// lower case), without user part or port; only hosts with a dot.
std::set<std::string> extract_url_hosts(std::string_view text);

// The sync pass's host-learning hook, called after a pass that got a changed playlist: learns
// the hosts of every module's DataUrl and ImageUrl as content (source "module {id} DataUrl" /
// "ImageUrl").
// Does nothing without a database; a failed read logs "learn_hosts_from_playlist: {}" at warn.
void learn_hosts_from_playlist(const shell::App& app);

}  // namespace server
