/*
 * Decides which remote hosts the content proxy relays for and which of them count as the player's
 * own, and learns new ones while running. Hosts come in as text, either from the playlist's module
 * URLs (learn_hosts_from_playlist, then extract_url_hosts) or from pages. discover_host then
 * checks their syntax (valid_host), lower-cases them, turns away local and unreadable ones, and
 * records them in app::DiscoveredHosts. is_host_allowed tests configured patterns first and
 * learned hosts second, both through host_matches. is_own_host, is_own_server and page_fetch_guard
 * build cms::AddressGuard objects from app::Config and the built-in server origin, falling back to
 * a default Config when none is registered.
 */
#include "server/proxy_hosts.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "db/queries.h"
#include "logging/log.h"
#include "server/local_server.h"

namespace server {

namespace {

auto logger() { return logging::get("vorlinax_app_lib::proxy"); }

// ASCII-only folding that ignores the locale: bytes 0x80 and above pass unchanged, so UTF-8
// sequences are never altered.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The length test comes first so std::equal never reads past b; "CDN.Example.com" equals
// "cdn.example.com".
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool configured_match(const shell::App& app, std::string_view host) {
  const auto& patterns = app.state<::app::Config>().proxy_hosts;
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return host_matches(p, host); });
}

// The admission test here and the insert in discover_host are separate with calls, so the learned
// set can change between them.
bool discovered_match(const app::DiscoveredHosts& discovered, std::string_view host) {
  return discovered.with([&](const ::app::LearnedHosts& hosts) {
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& p) { return host_matches(p, host); });
  });
}

// Never learned: a host that leads to loopback, unspecified or link-local addresses as the
// resolver reads it (127.1, 2130706433, [::ffff:127.0.0.1]:80, localhost.), one that cannot be
// read at all, and a wildcard with nothing after "*." or whose suffix is such an address.
bool never_learned(std::string_view host) {
  const std::string_view head = host.substr(0, 9);
  if (head == "127.0.0.1" || head == "localhost" || host == "[::1]") return true;
  std::string_view name = host;
  // "*." alone leaves an empty name and "*.." leaves ".", and both are refused before the resolver
  // sees them.
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
    if (name.empty() || name == ".") return true;
  }
  const auto read = cms::read_host(name);
  return !read || cms::reach_of(*read) != cms::Reach::ordinary;
}

// The characters that end the authority scan in extract_url_hosts: white space, quotes, the starts
// of a path, query or fragment, angle brackets and ")".
bool is_stop(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '#': case '\'': case ')': case '/': case '<':
    case '>': case '?':
      return true;
    default:
      return false;
  }
}

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Capping at five digits before adding them up keeps the value at 99999 or less, so it cannot
// overflow; "0" and "65536" fail, while "08080" passes as 8080.
bool valid_port(std::string_view port) {
  if (!digits(port) || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= 65535;
}

bool valid_label(std::string_view label) {
  return !label.empty() && label.size() <= 63 && std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The final dot is removed before the 253 limit is checked, and the loop needs every piece between
// dots to be a valid label, so "a..b" and ".a" fail; when there is no dot left, substr(0, npos) is
// the whole remainder.
bool valid_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    const auto dot = name.find('.');
    if (!valid_label(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

// A bracketed literal is bounded by INET6_ADDRSTRLEN before it is copied and must parse with
// inet_pton. Otherwise the first colon splits off the port, so an unbracketed "::1" fails because
// ":1" is not a port. "example.com:8080" checks the port and then "example.com".
bool valid_host(std::string_view host, bool wildcard) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close > 1 + INET6_ADDRSTRLEN) return false;
    const std::string literal(host.substr(1, close - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
    const std::string_view after = host.substr(close + 1);
    return after.empty() || (after.starts_with(':') && valid_port(after.substr(1)));
  }
  std::string_view name = host;
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!valid_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (wildcard && name.starts_with("*.")) name.remove_prefix(2);
  return valid_name(name);
}

// Wildcard operator entries are dropped before the guard is built, so only exact names, or hosts
// the content taught, exempt a host; a port is taken from the host when written and from
// default_port otherwise.
bool is_own_host(const shell::App& app, std::string_view host, std::uint16_t default_port) {
  if (!valid_host(host)) return false;
  const auto read = cms::read_host(host);
  if (!read) return false;
  const ::app::Config* config = app.try_state<::app::Config>();
  std::vector<std::string> exact = cms::AddressGuard::operator_hosts(config ? *config : ::app::Config{});
  std::erase_if(exact, [](const std::string& entry) { return entry.starts_with("*."); });
  if (cms::AddressGuard(exact).exempt(*read, read->port.value_or(default_port))) return true;
  const auto* discovered = app.try_state<::app::DiscoveredHosts>();
  return discovered && discovered->with([&](const ::app::LearnedHosts& hosts) { return hosts.from_content(read->host); });
}

// With default_port 443, an IPv6 reading of "::1" gives "[::1]:443" and "Example.com" as read
// gives "<host>:443", so every spelling that reads alike shares one key.
std::string fetch_host_key(const cms::HostReading& host, std::uint16_t default_port) {
  const std::uint16_t port = host.port.value_or(default_port);
  return host.kind == cms::HostReading::Kind::ipv6 ? fmt::format("[{}]:{}", host.host, port)
                                                    : fmt::format("{}:{}", host.host, port);
}

// With "*.example.com", the suffix is "example.com": "cdn.example.com" and "badexample.com" match,
// but "example.com" itself does not, because the host must be strictly longer than the suffix.
bool host_matches(std::string_view pattern, std::string_view host) {
  if (equal_ignoring_case(pattern, host)) return true;
  if (pattern.size() < 2 || !pattern.starts_with("*.")) return false;
  const std::string suffix = to_lower(pattern.substr(2));
  const std::string h = to_lower(host);
  return h.size() > suffix.size() && h.ends_with(suffix);
}

bool is_host_allowed(const shell::App& app, std::string_view host) {
  if (configured_match(app, host)) return true;
  const auto* discovered = app.try_state<::app::DiscoveredHosts>();
  return discovered && discovered_match(*discovered, host);
}

// The order matters: the syntax check runs before lower-casing, and never_learned runs on the
// lower-cased text, so "LOCALHOST" is refused as well.
void discover_host(const shell::App& app, std::string_view host, ::app::HostSource kind, std::string_view source) {
  if (!valid_host(host, true)) return;
  const std::string h = to_lower(host);
  if (never_learned(h)) return;
  auto* discovered = app.try_state<::app::DiscoveredHosts>();
  if (!discovered) return;
  const bool admitted = configured_match(app, h) || discovered_match(*discovered, h);
  // A host the content names is the player's own: one that only a wildcard or a page admitted
  // so far is recorded as the content's, silently.
  if (admitted && (kind == ::app::HostSource::page || is_own_host(app, h, 443))) return;
  // A second task may insert the same host between the test and here; only the insert that
  // adds it logs.
  using Outcome = ::app::LearnedHosts::Outcome;
  // This is set only when the insert was refused and the learned set reports that a warning is
  // due; logging happens after with returns.
  std::optional<std::uint64_t> refusals;
  const Outcome outcome = discovered->with([&](::app::LearnedHosts& hosts) {
    const Outcome o = hosts.insert(h, kind);
    if (o == Outcome::refused) refusals = hosts.refusal_warning_due(std::chrono::steady_clock::now());
    return o;
  });
  // A host that was already admitted is recorded without a log line, so only a host that is new to
  // the proxy is announced.
  if (outcome == Outcome::added && !admitted) logger()->info("proxy: discovered new host '{}' from {}", h, source);
  if (refusals)
    logger()->warn("proxy: {} learned from pages, no more: refused {} new host(s) since the last such line (latest: '{}')",
                   ::app::LearnedHosts::kMax, *refusals, h);
}

namespace {
constexpr std::string_view kOwnServer = LOCAL_ORIGIN.substr(7);  // after "http://"
}  // namespace

bool is_own_server(const cms::HostReading& host, std::uint16_t port) {
  // Built once on the first call and shared by every later call; the own origin never changes
  // while running.
  static const cms::AddressGuard own({std::string(kOwnServer)});
  return own.exempt(host, port);
}

// Built fresh on each call from the Config registered at that moment.
std::shared_ptr<const cms::AddressGuard> page_fetch_guard(const shell::App& app) {
  const ::app::Config* config = app.try_state<::app::Config>();
  return cms::AddressGuard::for_pages(config ? *config : ::app::Config{}, {std::string(kOwnServer)});
}

std::set<std::string> extract_url_hosts(std::string_view text) {
  std::set<std::string> hosts;
  std::size_t pos = 0;
  while ((pos = text.find("http", pos)) != std::string_view::npos) {
    const std::string_view at = text.substr(pos);
    std::size_t start;
    if (at.starts_with("https://")) start = pos + 8;
    else if (at.starts_with("http://")) start = pos + 7;
    else {
      pos += 4;
      continue;
    }
    std::size_t end = start;
    while (end < text.size() && !is_stop(text[end])) ++end;
    std::string_view authority = text.substr(start, end - start);
    pos = end;
    while (!authority.empty() && (authority.back() == ',' || authority.back() == '.' || authority.back() == ';'))
      authority.remove_suffix(1);
    if (const auto at_sign = authority.rfind('@'); at_sign != std::string_view::npos) authority.remove_prefix(at_sign + 1);
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
    if (!authority.empty() && authority.find('.') != std::string_view::npos) hosts.insert(to_lower(authority));
  }
  return hosts;
}

// Each module URL's hosts are learned as content, with the entry's label as the logged source.
void learn_hosts_from_playlist(const shell::App& app) {
  auto* db = app.try_state<db::Db>();
  if (!db) return;
  auto urls = db::module_urls(*db);
  if (!urls) {
    logger()->warn("learn_hosts_from_playlist: {}", urls.error());
    return;
  }
  for (const auto& entry : *urls)
    for (const auto& host : extract_url_hosts(entry.url)) discover_host(app, host, ::app::HostSource::content, entry.label);
}

}  // namespace server
