// The proxy allowlist: the pattern test, the allow decision over configured and learned hosts,
// the learning of one host, the host extraction from text and the playlist's learning pass.

#include "server/proxy_hosts.h"

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/managed_state.h"
#include "support/db_file.h"
#include "support/log_capture.h"

namespace {

using server::discover_host;
using server::extract_url_hosts;
using server::host_matches;
using server::is_host_allowed;
// The two sources a learned host can come from; the LearnedHosts test below shows pages are
// refused past the cap, while content has its own room and displaces older content instead.
constexpr auto kContent = ::app::HostSource::content;
constexpr auto kPage = ::app::HostSource::page;

// The cases show a pattern that starts with "*." admits a host that, compared without case, ends
// with the text after "*." and has at least one more character before it. So "xb.c" passes
// "*.b.c", "b.c" does not, and "*." admits any non-empty host. Any other pattern must equal the
// host without case, which is why "*" admits only "*".
TEST(HostMatches, ExactAndWildcardPatterns) {
  struct Case {
    const char* pattern;
    const char* host;
    bool admitted;
  };
  const Case cases[] = {
      {"*.b.c", "a.b.c", true},   {"*.b.c", "A.B.C", true},  {"*.b.c", "x.y.b.c", true},
      {"*.b.c", "xb.c", true},    {"*.b.c", "b.c", false},   {"*.b.c", "c", false},
      {"b.c", "B.C", true},       {"b.c", "a.b.c", false},   {"b.c", "b.cd", false},
      {"*.", "anything", true},   {"*.", "", false},         {"*", "*", true},
      {"*", "a", false},          {"", "", true},            {"*.B.C", "a.b.c", true},
  };
  // The message names both strings, so a failing row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(host_matches(c.pattern, c.host), c.admitted) << c.pattern << " " << c.host;
}

// The allowlist fixture holds one exact and one wildcard entry and an empty DiscoveredHosts.
// LogCapture keeps every log line so the tests can count them.
class Allowlist : public testing::Test {
 protected:
  Allowlist() {
    ::app::Config config;
    config.proxy_hosts = {"api.example.com", "*.cdn.example.net"};
    app.manage<::app::Config>(std::move(config));
    app.manage<::app::DiscoveredHosts>();
  }
  // Returns a copy of the learned set, so a check never reads the state while it is being changed.
  std::set<std::string> learned() const { return app.state<::app::DiscoveredHosts>().get().hosts(); }

  testing_support::LogCapture log;
  shell::App app;
};

// Configured entries are checked first. "cdn.example.net" fails because the wildcard needs
// something before ".cdn.example.net". The learned host is stored in lower case and compared
// without case.
TEST_F(Allowlist, ConfiguredPatternsThenLearnedHosts) {
  EXPECT_TRUE(is_host_allowed(app, "API.example.com"));
  EXPECT_TRUE(is_host_allowed(app, "img.cdn.example.net"));
  EXPECT_FALSE(is_host_allowed(app, "cdn.example.net"));
  EXPECT_FALSE(is_host_allowed(app, "news.example.org"));
  discover_host(app, "News.Example.org", kPage, "runtime ipc");
  EXPECT_TRUE(is_host_allowed(app, "news.example.ORG"));
  // A learned entry that is a wildcard acts as one.
  app.state<::app::DiscoveredHosts>().with([](auto& hosts) { hosts.insert("*.wild.test", kPage); });
  EXPECT_TRUE(is_host_allowed(app, "a.wild.test"));
}

// Without a DiscoveredHosts state, discover_host has nowhere to learn into, and only the
// configured patterns decide.
TEST_F(Allowlist, WithoutDiscoveredHostsOnlyConfiguredPatternsCount) {
  shell::App bare;
  // Copies the fixture's Config so both apps share one allowlist.
  bare.manage<::app::Config>(app.state<::app::Config>());
  discover_host(bare, "news.example.org", kPage, "runtime ipc");
  EXPECT_FALSE(is_host_allowed(bare, "news.example.org"));
  EXPECT_TRUE(is_host_allowed(bare, "api.example.com"));
}

// None of the hosts below may be learned: local addresses in every spelling, wildcards that would
// cover local names, bad ports, an unclosed bracket, hosts the config already admits, and names
// that are not host names.
TEST_F(Allowlist, DiscoveryRefusesLocalAndAdmittedHostsAndLogsEachNewHostOnce) {
  // Every spelling the resolver reads as loopback, unspecified or link-local, and wildcards
  // that would admit them or everything.
  for (const std::string& host : std::initializer_list<std::string>{
           "LocalHost:3000", "127.0.0.12", "127.0.0.1:9443", "[::1]", "[::1]:80", "127.1", "0.0.0.0", "0", "2130706433",
        "0x7f000001", "0177.0.0.1", "127.0.0.1.", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]:8080", "[0:0:0:0:0:0:0:1]",
        "[::]", "169.254.169.254", "[fe80::1%25eth0]", "app.localhost", "x@127.1", "127%2E0%2E0%2E1", "*.", "*..",
        "*.localhost", "*.0.0.1", "[::1", "h:99999", "api.example.com", "x.cdn.example.net",
        // Not host names at all: never learned, and not logged either.
        "bad_name.example", "ctl\x01.example", "sp ace.example", "*.bad_name.example",
        "x." + std::string(64, 'l') + ".example", std::string(300, 'n') + ".example"})
    discover_host(app, host, kPage, "runtime ipc");
  // Refusals are silent: not one line carries the "proxy:" prefix.
  EXPECT_TRUE(learned().empty()) << ::testing::PrintToString(learned());
  EXPECT_EQ(log.count("proxy:"), 0u);
  // This call and the next name the same host in different case. Only the first one is logged, and
  // its line names its own source.
  discover_host(app, "Media.Example.org", kContent, "module 4 DataUrl");
  discover_host(app, "media.example.org", kContent, "module 5 ImageUrl");
  // Intranet feeds are a normal use of a signage player.
  discover_host(app, "192.168.1.20:8080", kPage, "runtime ipc");
  discover_host(app, "*.intra.example", kPage, "runtime ipc");
  // The stored names are in lower case, with any port and any wildcard kept as given.
  EXPECT_EQ(learned(), (std::set<std::string>{"media.example.org", "192.168.1.20:8080", "*.intra.example"}));
  EXPECT_EQ(log.count("proxy: discovered new host 'media.example.org' from module 4 DataUrl"), 1u);
  EXPECT_EQ(log.count("proxy: discovered new host"), 3u);
  // The discovery lines go out under the proxy's log target.
  EXPECT_NE(log.text().find("[vorlinax_app_lib::proxy]"), std::string::npos);
}

// The set starts with one content host, fills with kMax page hosts, and then refuses one more
// page.
TEST(LearnedHosts, PagesAreRefusedPastTheCapAndNeverPushContentOut) {
  using Outcome = ::app::LearnedHosts::Outcome;
  const std::size_t max = ::app::LearnedHosts::kMax;
  const auto name = [](const char* kind, std::size_t i) { return kind + std::to_string(i) + ".example"; };
  ::app::LearnedHosts hosts;
  EXPECT_EQ(hosts.insert("feed.example", kContent), Outcome::added);
  for (std::size_t i = 0; i < max; ++i) ASSERT_EQ(hosts.insert(name("page", i), kPage), Outcome::added);
  EXPECT_EQ(hosts.insert(name("page", max), kPage), Outcome::refused);
  // A host already present is held, whatever source it is named with now; it is not counted as a
  // page.
  EXPECT_EQ(hosts.insert("feed.example", kPage), Outcome::held);
  // Content has room of its own; past it the oldest content host makes way, never a page's.
  for (std::size_t i = 1; i < max; ++i) ASSERT_EQ(hosts.insert(name("feed", i), kContent), Outcome::added);
  // Content now counts kMax ("feed.example" plus feed1 to feed(kMax-1)). This insert would make
  // kMax+1, so the oldest content host, "feed.example", goes and the size stays at 2 × kMax.
  EXPECT_EQ(hosts.insert("late.example", kContent), Outcome::added);
  EXPECT_FALSE(hosts.hosts().contains("feed.example"));
  EXPECT_TRUE(hosts.hosts().contains(name("page", 0)));
  EXPECT_EQ(hosts.size(), 2 * max);

  // The first refusal is told at once; the next line, a minute on, counts what came between.
  const auto t0 = ::app::LearnedHosts::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(hosts.refusal_warning_due(t0), 1u);
  EXPECT_EQ(hosts.refusal_warning_due(t0 + std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(hosts.refusal_warning_due(t0 + std::chrono::seconds(59)), std::nullopt);
  EXPECT_EQ(hosts.refusal_warning_due(t0 + std::chrono::seconds(60)), 3u);
  EXPECT_EQ(hosts.refusal_warning_due(t0 + std::chrono::seconds(61)), std::nullopt);
}

// The playlist's host is learned as content first. Then kMax+6 page hosts are offered: the first
// kMax are admitted and the last six are refused.
TEST_F(Allowlist, PagesNamingHostsCannotPushThePlaylistsHostsOut) {
  testing_support::DbFile file;
  file.sql("INSERT INTO Module(Id, DataUrl) VALUES (4, 'https://data.example.org/feed');");
  app.manage<db::Db>(std::move(file.db));
  server::learn_hosts_from_playlist(app);
  const std::size_t max = ::app::LearnedHosts::kMax;
  for (std::size_t i = 0; i <= max + 5; ++i) discover_host(app, "h" + std::to_string(i) + ".example.org", kPage, "runtime ipc");
  EXPECT_TRUE(is_host_allowed(app, "data.example.org"));
  EXPECT_TRUE(is_host_allowed(app, "h0.example.org"));
  EXPECT_TRUE(is_host_allowed(app, "h" + std::to_string(max - 1) + ".example.org"));
  EXPECT_FALSE(is_host_allowed(app, "h" + std::to_string(max) + ".example.org"));
  // One line for data.example.org plus one for each of the kMax admitted pages.
  EXPECT_EQ(log.count("proxy: discovered new host"), max + 1);
  // Only the first refusal gets a line. The five after it fall within the same minute and are held
  // back for a later line.
  EXPECT_EQ(log.count("refused 1 new host(s) since the last such line (latest: 'h1000.example.org')"), 1u);
  EXPECT_EQ(log.count("since the last such line"), 1u);
  // A changed playlist still teaches its new hosts.
  app.state<db::Db>().lock().conn().exec("INSERT INTO Module(Id, ImageUrl) VALUES (5, 'https://img.example.org/i.png');");
  server::learn_hosts_from_playlist(app);
  EXPECT_TRUE(is_host_allowed(app, "img.example.org"));
}

TEST(ExtractUrlHosts, FindsHostsInRunningText) {
  struct Case {
    std::string text;
    std::set<std::string> hosts;
  };
  const Case cases[] = {
      {"see https://user:pw@Feeds.Example.COM:8443, and more", {"feeds.example.com"}},
      {"It ends at http://a.example.org.", {"a.example.org"}},
      {"HTTP://upper.example.org/ and http://localhost:3000/x", {}},
      {"http://127.0.0.1:9443/a.png", {"127.0.0.1"}},
      {"https://a.example/x?https://a.example/y#z", {"a.example"}},
      {"xhttpx http:/broken https://b.example;;,) \"https://c.example\"", {"b.example", "c.example"}},
      {"<img src='http://d.example'>https://e.example<", {"d.example", "e.example"}},
      {"no urls here", {}},
      {"https://", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_url_hosts(c.text), c.hosts) << c.text;
}

// DataUrl and ImageUrl are both read and NULL cells are skipped. The loopback image host is
// refused and api.example.com is already configured, so only two hosts are learned. A second pass
// logs nothing new.
TEST_F(Allowlist, PlaylistModulesTeachTheirHostsOnce) {
  testing_support::DbFile file;
  file.sql(
      "INSERT INTO Module(Id, DataUrl, ImageUrl) VALUES"
      " (4, 'https://data.example.org/feed?x=https://data.example.org/b', 'http://127.0.0.1:9443/a.png'),"
      " (5, NULL, 'https://img.example.org/i.png'),"
      " (6, 'https://api.example.com/v1', NULL);");
  app.manage<db::Db>(std::move(file.db));
  server::learn_hosts_from_playlist(app);
  EXPECT_EQ(learned(), (std::set<std::string>{"data.example.org", "img.example.org"}));
  EXPECT_EQ(log.count("proxy: discovered new host 'data.example.org' from module 4 DataUrl"), 1u);
  EXPECT_EQ(log.count("proxy: discovered new host 'img.example.org' from module 5 ImageUrl"), 1u);
  server::learn_hosts_from_playlist(app);
  EXPECT_EQ(log.count("proxy: discovered new host"), 2u);
}

// The room kept for the player's own work goes to hosts nobody else can make up: the CMS's,
// those PROXY_HOSTS names exactly, and those the playlist names, also when a page or a wildcard
// admitted them first. A name that only a wildcard covers is a page's.
TEST(OwnHosts, TheOperatorsExactHostsAndThePlaylistsHosts) {
  // The CMS URLs set the default ports: 443 for https and 80 for http. is_own_host compares the
  // host with its port against them, ignoring case and a trailing dot, so "files.orv.test" without
  // :8080 is not own.
  testing_support::LogCapture log;
  shell::App app;
  ::app::Config config;
  config.base_url = "https://cms.orv.test/api/";
  config.cms_url = "http://files.orv.test:8080/v4/";
  config.proxy_hosts = {"*.nos.nl", "v0.ovapi.nl", "*.corp.test", "op.example", "op2.example:8443"};
  app.manage<::app::Config>(std::move(config));
  app.manage<::app::DiscoveredHosts>();
  testing_support::DbFile file;
  file.sql(
      "INSERT INTO Module(Id, DataUrl, ImageUrl) VALUES"
      " (4, 'https://named-first.example/feed', 'https://img.nos.nl/i.png'),"
      " (5, 'https://feed.example/d', NULL);");
  app.manage<db::Db>(std::move(file.db));
  // This host is named by a page before the playlist names it, yet the playlist still makes it
  // own.
  discover_host(app, "named-first.example", kPage, "runtime ipc");
  discover_host(app, "page-only.example", kPage, "runtime ipc");
  server::learn_hosts_from_playlist(app);

  struct Case {
    const char* host;
    std::uint16_t default_port;
    bool own;
  };
  const Case cases[] = {
      {"cms.orv.test", 443, true},        {"CMS.orv.test.", 443, true},      {"cms.orv.test:8443", 443, false},
      {"files.orv.test:8080", 80, true},  {"files.orv.test", 80, false},     {"op.example", 443, true},
      {"op2.example:8443", 443, true},    {"op2.example", 443, false},       {"x.corp.test", 443, false},
      {"www.nos.nl", 443, false},         {"v0.ovapi.nl", 443, false},       {"img.nos.nl", 443, true},
      {"feed.example", 443, true},        {"named-first.example", 443, true}, {"page-only.example", 443, false},
      {"nowhere.example", 443, false},
  };
  // img.nos.nl is covered by the "*.nos.nl" pattern but is also named by module 4, so it counts as
  // own. x.corp.test is covered only by a pattern and does not.
  for (const Case& c : cases) EXPECT_EQ(server::is_own_host(app, c.host, c.default_port), c.own) << c.host;
  // Recorded silently where a page or a pattern had admitted them.
  EXPECT_EQ(log.count("proxy: discovered new host"), 3u);
  EXPECT_EQ(log.count("discovered new host 'feed.example' from module 5 DataUrl"), 1u);
}

// No Db at first, then a Db without a Module table. Neither learns anything, and the second leaves
// a log line with the function's name.
TEST_F(Allowlist, PlaylistLearningWithoutDatabaseOrTableDoesNothing) {
  server::learn_hosts_from_playlist(app);
  testing_support::DbFile file;
  file.sql("DROP TABLE Module;");
  app.manage<db::Db>(std::move(file.db));
  server::learn_hosts_from_playlist(app);
  EXPECT_TRUE(learned().empty());
  EXPECT_NE(log.text().find("learn_hosts_from_playlist: "), std::string::npos);
}

}  // namespace
