/*
 * Reads a URL authority the way the resolver would, classifies where it leads (loopback,
 * unspecified, link-local or ordinary), and decides whether a page-driven fetch may go there.
 * read_host removes percent-encoding and user information, splits off a port, and normalizes names
 * to lower case and numeric hosts to canonical text plus bytes. reach_of classifies either such a
 * reading or a socket address. AddressGuard keeps exempt entries parsed through the same
 * read_host, so entries and readings compare in one form; may_name judges the host as written,
 * may_connect the address actually connected to.
 */
#include "cms/address_guard.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include "app/config.h"
#include "util/percent_decode.h"
#include "util/quoted.h"

namespace cms {

namespace {

// "" gives no port; digits up to 65535 give that port; anything else fails.
bool read_port(std::string_view text, std::optional<std::uint16_t>& port) {
  if (text.empty()) return true;
  // More than five characters cannot be a port, and five digits fit an unsigned easily, so the
  // loop cannot overflow.
  if (text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits can reach 99999, so the range is checked after the loop: "65536" fails and "08080"
  // gives 8080.
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::optional<HostReading> read_ipv6(std::string_view text, std::optional<std::uint16_t> port) {
  // A zone ("%eth0", "%25eth0" before decoding) names an interface, not another address.
  std::string literal(text.substr(0, text.find('%')));
  in6_addr address{};
  // A literal that does not parse rejects the whole authority rather than falling back to a name.
  if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;
  HostReading r;
  r.kind = HostReading::Kind::ipv6;
  r.port = port;
  // The bytes stay in network order, so the reach tests read prefixes byte by byte.
  std::memcpy(r.address.data(), &address, 16);
  char shown[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &address, shown, sizeof shown);
  r.host = shown;
  return r;
}

// b points at four bytes in network order; private ranges such as 10.x.x.x fall through to
// ordinary.
Reach reach_of_ipv4(const std::uint8_t* b) {
  if (b[0] == 127) return Reach::loopback;
  if (b[0] == 0) return Reach::unspecified;
  if (b[0] == 169 && b[1] == 254) return Reach::link_local;
  return Reach::ordinary;
}

Reach reach_of_ipv6(const std::uint8_t* b) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) return reach_of_ipv4(b + 12);
  // Only when the first fifteen bytes are zero: :: is unspecified and ::1 loopback; other such
  // addresses fall through.
  if (std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; })) {
    if (b[15] == 0) return Reach::unspecified;
    if (b[15] == 1) return Reach::loopback;
  }
  // fe80::/10: first byte 0xfe and the top two bits of the second byte 10.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return Reach::link_local;
  return Reach::ordinary;
}

bool is_local(Reach r) { return r != Reach::ordinary; }

// name is one or more labels, a dot and suffix: "a.b.c" under "b.c", never "xb.c" nor "b.c".
bool under(std::string_view name, std::string_view suffix) {
  // The size test leaves room for a label and its dot. "b.c" under "b.c" fails (3 is not more than
  // 4); "a.b.c" passes and name[1] is '.'. The comparison is case-sensitive, so both sides must
  // already be lower case.
  return name.size() > suffix.size() + 1 && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

// The host and port of an absolute URL, the port by its scheme when none is written.
std::optional<std::string> url_authority(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    out = std::string(host) + ":" + port;
  // Both strings are released on every path once the gets have run.
  curl_free(host);
  curl_free(port);
  return out;
}

}  // namespace

std::optional<HostReading> read_host(std::string_view authority) {
  std::string text = util::percent_decode(authority);
  if (const auto at = text.rfind('@'); at != std::string::npos) text.erase(0, at + 1);
  std::string_view rest = text;
  std::optional<std::uint16_t> port;

  // "[::1]:8080" gives the literal "::1" and port 8080; anything after ']' other than ":port", or
  // a missing ']', fails.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !read_port(after.substr(1), port))) return std::nullopt;
    return read_ipv6(rest.substr(1, close - 1), port);
  }
  const auto colons = std::count(rest.begin(), rest.end(), ':');
  // Two or more colons without brackets can only be a bare IPv6 literal, which then carries no
  // port.
  if (colons > 1) return read_ipv6(rest, std::nullopt);
  if (colons == 1) {
    const auto colon = rest.find(':');
    if (!read_port(rest.substr(colon + 1), port)) return std::nullopt;
    rest = rest.substr(0, colon);
  }
  // "localhost." and "localhost" compare equal; "." or ":80" leaves nothing and fails.
  if (rest.ends_with('.')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;

  HostReading r;
  r.port = port;
  r.host = util::ascii_lower(rest);
  in_addr v4{};
  // The resolver's own reading of a numeric host: one to four parts, each decimal, octal or hex.
  if (inet_aton(r.host.c_str(), &v4) != 0) {
    r.kind = HostReading::Kind::ipv4;
    std::memcpy(r.address.data(), &v4, 4);
    char shown[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, shown, sizeof shown);
    r.host = shown;
  }
  return r;
}

Reach reach_of(const HostReading& host) {
  switch (host.kind) {
    case HostReading::Kind::ipv4: return reach_of_ipv4(host.address.data());
    case HostReading::Kind::ipv6: return reach_of_ipv6(host.address.data());
    case HostReading::Kind::name: break;
  }
  // A name has no bytes to test until it resolves; only localhost names are judged here, the rest
  // are left to may_connect's socket address.
  return host.host == "localhost" || host.host.ends_with(".localhost") ? Reach::loopback : Reach::ordinary;
}

Reach reach_of(const sockaddr* address) {
  // A null address counts as unspecified, which is local, so may_connect refuses it unless exempt.
  if (!address) return Reach::unspecified;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return reach_of_ipv4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return reach_of_ipv6(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr));
  }
  // Unix sockets and the like are never what a web address means.
  return Reach::unspecified;
}

// "*.Foo.com" stores "foo.com"; other entries are stored as read_host normalizes them, and one it
// rejects is dropped.
AddressGuard::AddressGuard(const std::vector<std::string>& entries) {
  for (const std::string& text : entries) {
    if (text.starts_with("*.")) {
      if (text.size() > 2) entries_.push_back({true, util::ascii_lower(text.substr(2)), std::nullopt});
      continue;
    }
    if (auto read = read_host(text)) entries_.push_back({false, read->host, read->port});
  }
}

std::vector<std::string> AddressGuard::operator_hosts(const app::Config& config) {
  // The built-in proxy hosts are public names anyone may register look-alikes of.
  std::vector<std::string> entries;
  for (const std::string& host : config.proxy_hosts)
    if (std::find(app::kBuiltinProxyHosts.begin(), app::kBuiltinProxyHosts.end(), host) == app::kBuiltinProxyHosts.end())
      entries.push_back(host);
  // A URL libcurl cannot parse, or one without a host, adds no entry.
  for (const std::string* url : {&config.base_url, &config.cms_url})
    if (auto authority = url_authority(*url)) entries.push_back(std::move(*authority));
  return entries;
}

std::shared_ptr<const AddressGuard> AddressGuard::for_pages(const app::Config& config,
                                                            const std::vector<std::string>& also) {
  // Only what the operator wrote may lead to a local address.
  std::vector<std::string> entries = operator_hosts(config);
  entries.insert(entries.end(), also.begin(), also.end());
  // Const and shared, so one guard can be attached to many requests.
  return std::make_shared<const AddressGuard>(entries);
}

bool AddressGuard::exempt(const HostReading& host, std::uint16_t port) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    // Wildcards match names only, never address literals, and cover every port.
    if (e.wildcard) return host.kind == HostReading::Kind::name && under(host.host, e.host);
    return e.host == host.host && (!e.port || *e.port == port);
  });
}

bool AddressGuard::may_name(const HostReading& host, std::uint16_t port) const {
  return !is_local(reach_of(host)) || exempt(host, port);
}

bool AddressGuard::may_connect(const HostReading& host, std::uint16_t port, const sockaddr* address) const {
  return !is_local(reach_of(address)) || exempt(host, port);
}

}  // namespace cms
