#pragma once
// What a fetch that a page can drive (the content proxy, the bridge's getdata and cachemedia,
// the page's data and media commands) may reach. Loopback, unspecified and link-local
// addresses are refused unless the host is one the operator configured (BASE_URL's and
// CMS_URL's hosts with their ports, the PROXY_HOSTS entries) or one the program names itself;
// every other address, private LAN ranges included, is allowed. The built-in proxy hosts and
// the hosts learned while running never make an address local-safe: anyone can register a name
// and point it at 127.0.0.1.
//
// Hosts are read the way the resolver reads them before anything compares them: every IPv4
// notation inet_aton accepts (127.1, 2130706433, 0x7f000001, 0177.0.0.1), IPv6 with brackets,
// zones and IPv4-mapped forms, a port, user information and percent-encoding. The HTTP client
// applies a guard to the URL, to every redirect before it is followed, and to each address it
// is about to connect to, so a name that resolves to 127.0.0.1 is caught as well.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace app {
class Config;
}

namespace cms {

// The one cause a refused fetch reports, whatever listens at the address.
inline constexpr std::string_view kAddressRefused = "address not allowed";

// Where an address leads: an ordinary one, or one of the three kinds kept from pages.
enum class Reach { ordinary, loopback, unspecified, link_local };

struct HostReading {
  enum class Kind { name, ipv4, ipv6 };
  Kind kind = Kind::name;
  // A name in lower case without its final dot; dotted-decimal IPv4; IPv6 in its shortest form
  // without brackets.
  std::string host;
  std::optional<std::uint16_t> port;
  std::array<std::uint8_t, 16> address{};  // ipv4: the first 4 bytes
};

// none when the text cannot be a host: an empty name, a bad port, unbalanced brackets, an IPv6
// literal that does not parse.
std::optional<HostReading> read_host(std::string_view authority);

// "localhost" and names under ".localhost" lead to loopback; other names are ordinary until
// they resolve.
Reach reach_of(const HostReading& host);
Reach reach_of(const sockaddr* address);

class AddressGuard {
 public:
  // Entries: "host", "host:port", "[v6]:port" or "*.suffix": names of one or more labels, a dot
  // and the suffix ("*.b.c" covers a.b.c, never xb.c nor b.c itself), never an address literal;
  // a bare "*." covers nothing. An entry without a port covers every port.
  explicit AddressGuard(const std::vector<std::string>& entries);

  // The hosts the operator wrote: the PROXY_HOSTS entries (the built-in proxy hosts left out),
  // then BASE_URL's and CMS_URL's hosts with their ports, as entries.
  static std::vector<std::string> operator_hosts(const app::Config& config);

  // The operator's hosts, and also (e.g. the player's own server "127.0.0.1:9443").
  static std::shared_ptr<const AddressGuard> for_pages(const app::Config& config,
                                                       const std::vector<std::string>& also = {});

  bool exempt(const HostReading& host, std::uint16_t port) const;
  // Before anything is sent, and for each redirect target: false when the host as written
  // leads to a kept address and is not exempt.
  bool may_name(const HostReading& host, std::uint16_t port) const;
  // For each address the transfer to host:port is about to connect to.
  bool may_connect(const HostReading& host, std::uint16_t port, const sockaddr* address) const;

 private:
  struct Entry {
    bool wildcard = false;
    std::string host;  // the read host, or the wildcard's suffix in lower case
    std::optional<std::uint16_t> port;
  };
  std::vector<Entry> entries_;
};

}  // namespace cms
