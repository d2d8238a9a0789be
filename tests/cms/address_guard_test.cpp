// Host reading as the resolver reads it, and the address rule of fetches that pages can drive.

#include "cms/address_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "app/config.h"

namespace {

using cms::Reach;
using cms::read_host;

TEST(ReadHost, EverySpellingTheResolverAccepts) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: not a host
    int port;          // -1: none written
    Reach reach;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", -1, Reach::loopback},
      {"127.1", "127.0.0.1", -1, Reach::loopback},
      {"127.0.1", "127.0.0.1", -1, Reach::loopback},
      {"2130706433", "127.0.0.1", -1, Reach::loopback},
      {"0x7f000001", "127.0.0.1", -1, Reach::loopback},
      {"0X7F.1", "127.0.0.1", -1, Reach::loopback},
      {"0177.0.0.1", "127.0.0.1", -1, Reach::loopback},
      {"127.0.0.1.", "127.0.0.1", -1, Reach::loopback},
      {"127.9.8.7:80", "127.9.8.7", 80, Reach::loopback},
      {"0.0.0.0", "0.0.0.0", -1, Reach::unspecified},
      {"0", "0.0.0.0", -1, Reach::unspecified},
      {"169.254.169.254", "169.254.169.254", -1, Reach::link_local},
      {"[::1]", "::1", -1, Reach::loopback},
      {"[::1]:9443", "::1", 9443, Reach::loopback},
      {"::1", "::1", -1, Reach::loopback},
      {"[0:0:0:0:0:0:0:1]", "::1", -1, Reach::loopback},
      {"[::]", "::", -1, Reach::unspecified},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1", -1, Reach::loopback},
      {"[::FFFF:7F00:1]:8080", "::ffff:127.0.0.1", 8080, Reach::loopback},
      {"[::ffff:169.254.1.1]", "::ffff:169.254.1.1", -1, Reach::link_local},
      {"[fe80::1%25eth0]", "fe80::1", -1, Reach::link_local},
      {"[febf::1]", "febf::1", -1, Reach::link_local},
      {"LocalHost:3000", "localhost", 3000, Reach::loopback},
      {"localhost.", "localhost", -1, Reach::loopback},
      {"a.LOCALHOST", "a.localhost", -1, Reach::loopback},
      {"user:pw@127.1:8", "127.0.0.1", 8, Reach::loopback},
      {"127%2E1", "127.0.0.1", -1, Reach::loopback},
      {"10.0.0.5", "10.0.0.5", -1, Reach::ordinary},
      {"192.168.1.20:8080", "192.168.1.20", 8080, Reach::ordinary},
      {"169.255.0.1", "169.255.0.1", -1, Reach::ordinary},
      {"[2001:db8::1]", "2001:db8::1", -1, Reach::ordinary},
      {"[fec0::1]", "fec0::1", -1, Reach::ordinary},
      {"News.Example.org", "news.example.org", -1, Reach::ordinary},
      {"host:", "host", -1, Reach::ordinary},
      {"localhostx.example", "localhostx.example", -1, Reach::ordinary},
      {"1.2.3.4.5", "1.2.3.4.5", -1, Reach::ordinary},  // a name, as the resolver reads it
      {"", nullptr, -1, Reach::ordinary},
      {".", nullptr, -1, Reach::ordinary},
      {":80", nullptr, -1, Reach::ordinary},
      {"h:65536", nullptr, -1, Reach::ordinary},
      {"h:8x", nullptr, -1, Reach::ordinary},
      {"[::1", nullptr, -1, Reach::ordinary},
      {"[::1]x", nullptr, -1, Reach::ordinary},
      {"[not:v6]", nullptr, -1, Reach::ordinary},
  };
  for (const auto& c : cases) {
    const auto read = read_host(c.text);
    if (!c.host) {
      // The streamed message is evaluated only when the expectation fails, and then read holds a
      // value, so read->host is never reached on an empty result.
      EXPECT_FALSE(read) << c.text << " read as " << read->host;
      continue;
    }
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->host, c.host) << c.text;
    // An absent port compares as -1, matching the table's marker.
    EXPECT_EQ(read->port ? int{*read->port} : -1, c.port) << c.text;
    EXPECT_EQ(cms::reach_of(*read), c.reach) << c.text;
  }
}

// Builds a socket address of the given family from text, with the port left at zero; the guard
// receives the port as a separate argument.
sockaddr_in6 v6(const char* text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

sockaddr_in v4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

// The page guard allows a local target only where the operator named it: the base URL host at its
// port, the extra origin passed in, and proxy host entries. Every other loopback, unspecified or
// link-local target is refused, while LAN and public hosts pass.
TEST(AddressGuard, OperatorHostsMayBeLocalNothingElse) {
  app::Config config;
  config.base_url = "http://127.0.0.1:8080/";
  config.cms_url = "https://cms.example.com/";
  config.proxy_hosts = {"localhost", "[::1]:7000", "*.corp.example", "*."};
  // A port given in the base URL or the extra origin limits that exemption to the port; a proxy
  // host entry without a port covers every port.
  const auto guard = cms::AddressGuard::for_pages(config, {"127.0.0.1:9443"});
  const auto at = [](const char* text) { return *read_host(text); };

  struct Case {
    const char* host;
    std::uint16_t port;
    bool may;
  };
  const Case named[] = {
      {"127.0.0.1", 8080, true},     // BASE_URL with its port
      {"2130706433", 8080, true},    // the same address however written
      {"127.0.0.1", 8081, false},    // not another port of it
      {"127.0.0.1", 9443, true},     // the server's own origin
      {"localhost", 5, true},        // a PROXY_HOSTS entry without a port: every port
      {"[::1]", 7000, true},         //
      {"[::1]", 7001, false},        //
      {"127.1", 80, false},          //
      {"0.0.0.0", 80, false},        //
      {"169.254.169.254", 80, false},
      {"[fe80::1]", 80, false},
      {"x.localhost", 80, false},
      {"192.168.1.20", 80, true},    // private LAN addresses stay allowed
      {"news.example.org", 443, true},
  };
  // may_name judges the host as written, so different spellings of one address get the same
  // answer.
  for (const auto& c : named) EXPECT_EQ(guard->may_name(at(c.host), c.port), c.may) << c.host << ":" << c.port;

  // At connect time the address decides, and the host it was reached by names the exemption.
  const auto loop4 = v4("127.0.0.1");
  const auto loop6 = v6("::1");
  const auto mapped = v6("::ffff:127.0.0.1");
  const auto meta = v4("169.254.169.254");
  const auto lan = v4("192.168.1.20");
  const auto as = [](const auto& a) { return reinterpret_cast<const sockaddr*>(&a); };
  // A public name that resolves to IPv4 loopback, IPv6 loopback, IPv4-mapped loopback or the
  // link-local metadata address is refused at connect time.
  EXPECT_FALSE(guard->may_connect(at("rebind.example.org"), 443, as(loop4)));
  EXPECT_FALSE(guard->may_connect(at("rebind.example.org"), 443, as(loop6)));
  EXPECT_FALSE(guard->may_connect(at("rebind.example.org"), 443, as(mapped)));
  EXPECT_FALSE(guard->may_connect(at("rebind.example.org"), 80, as(meta)));
  // A bare "*." is the operator allowing every host to be proxied, not every host to be local.
  EXPECT_FALSE(guard->may_connect(at("anything"), 80, as(loop4)));
  // The same name resolving to a LAN address is allowed.
  EXPECT_TRUE(guard->may_connect(at("rebind.example.org"), 443, as(lan)));
  EXPECT_TRUE(guard->may_connect(at("feeds.corp.example"), 80, as(loop4)));
  EXPECT_FALSE(guard->may_connect(at("127.0.0.1"), 80, as(loop4)));
  // localhost is a proxy host entry without a port, so any port passes, over IPv6 loopback as
  // well.
  EXPECT_TRUE(guard->may_connect(at("localhost"), 3000, as(loop6)));
}

// A wildcard exempts only names with at least one label in front of its suffix, compared
// case-insensitively with a trailing dot ignored. The bare suffix, a leading dot, the suffix glued
// onto a longer label, and the suffix followed by more labels all fail. The remaining names get no
// loopback exemption, even though the config starts out with its built-in proxy hosts.
TEST(AddressGuard, OnlyTheOperatorsWildcardsExemptAndOnlyNamesUnderThem) {
  app::Config config;  // the built-in proxy hosts, then the operator's
  config.proxy_hosts.insert(config.proxy_hosts.end(), {"*.b.c", "*.orvanteel.com"});
  const auto guard = cms::AddressGuard::for_pages(config);
  const auto loop4 = v4("127.0.0.1");
  const struct {
    const char* host;
    bool may;
  } cases[] = {
      {"a.b.c", true},          {"x.y.b.c", true},          {"A.B.C.", true},
      {"xb.c", false},          {"b.c", false},             {".b.c", false},
      {"b.c.evil", false},      {"cms.orvanteel.com", true}, {"evilorvanteel.com", false},
      {"casinos.nl", false},    {"xnos.nl", false},          {"www.nos.nl", false},
      {"data.buienradar.nl", false},
  };
  // Every case connects to IPv4 loopback on port 443, so the result shows only whether the host's
  // name earns the exemption.
  for (const auto& c : cases)
    EXPECT_EQ(guard->may_connect(*read_host(c.host), 443, reinterpret_cast<const sockaddr*>(&loop4)), c.may) << c.host;
}

}  // namespace
