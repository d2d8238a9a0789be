/*
 * Checks the pieces that build the player's status report URL: byte-wise percent encoding, free
 * space in decimal gigabytes from volume figures, the query string with its fixed key order and
 * optional address keys, the operating-system text, and the per-user install test on the
 * executable path and HOME. Each is a pure function, so every case feeds values in and compares
 * the exact output.
 */
#include "services/player_report.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using services::ReportFacts;

// Letters, digits and - . _ ~ pass through unchanged. Every other byte becomes % and two uppercase
// hex digits, and that includes each byte of a multi-byte UTF-8 character, NUL and 0xFF.
TEST(PlayerReport, PercentEncodeKeepsOnlyUnreservedBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {"!", "%21"},
      {":", "%3A"},
      {"+", "%2B"},
      {"(u)", "%28u%29"},
      {"é", "%C3%A9"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(services::percent_encode(c.in), c.out) << c.in;
}

TEST(PlayerReport, FreeSpaceIsAvailableBlocksTimesFragmentSize) {
  // The first figure is the count of available blocks and the second is the fragment size.
  // 123,456,789,012 blocks of 1 byte, divided by 1e9, gives 123.456789012. A failed volume query
  // gives 0.
  EXPECT_DOUBLE_EQ(services::free_space_gb(os::VolumeSpace{123'456'789'012, 1}), 123.456789012);
  EXPECT_DOUBLE_EQ(services::free_space_gb(os::VolumeSpace{30'141'263, 4096}), 30'141'263.0 * 4096 / 1e9);
  EXPECT_EQ(services::free_space_gb(std::unexpected(std::string("statvfs /x: No such file or directory"))), 0.0);
}

ReportFacts base_facts() {
  ReportFacts f;
  f.space_gb = 123'456'789'012 / 1e9;
  f.os = "Linux 6.1.0 (u)";
  f.version = services::report_version(false);
  f.started_at = "2025-03-01T08:15:30.123456700+00:00";
  f.addresses = {"192.168.1.20", "00:1A:2B:3C:4D:5E"};
  return f;
}

// The path is appended to the prefix as given, so a prefix ending in api/ yields api/api/. Space
// is printed with two decimals, so 123.456789012 becomes 123.46.
TEST(PlayerReport, UrlWritesEveryKeyInOrder) {
  const std::string prefix = "http://cms.example/api/";
  const std::string full =
      "http://cms.example/api/api/Player/SavePlayerInfo?space=123.46&os=Linux%206.1.0%20%28u%29"
      "&playerVersion=1.78.8&startedAt=2025-03-01T08%3A15%3A30.123456700%2B00%3A00"
      "&ipAddress=192.168.1.20&macAddress=00%3A1A%3A2B%3A3C%3A4D%3A5E";
  EXPECT_EQ(services::report_url(prefix, base_facts()), full);

  // Each case edits the base facts, then checks a piece that must appear and, unless lacks is
  // empty, one that must not. A missing address drops its key entirely rather than sending it
  // empty.
  const struct {
    const char* name;
    void (*change)(ReportFacts&);
    std::string has;       // a piece the URL holds
    std::string lacks;     // a piece it must not hold
  } cases[] = {
      {"no space known", [](ReportFacts& f) { f.space_gb = 0; }, "?space=0.00&", ""},
      {"small space keeps two decimals", [](ReportFacts& f) { f.space_gb = 0.005; }, "?space=0.01&", ""},
      {"large space is not cut to significant digits", [](ReportFacts& f) { f.space_gb = 12345.678; },
       "?space=12345.68&", "e+"},
      {"blocked update", [](ReportFacts& f) { f.version = services::report_version(true); },
       "&playerVersion=1.78.8%21&", ""},
      {"no fraction", [](ReportFacts& f) { f.started_at = "2025-03-01T08:15:30+00:00"; },
       "&startedAt=2025-03-01T08%3A15%3A30%2B00%3A00&", ""},
      {"unknown kernel", [](ReportFacts& f) { f.os = "linux x86_64"; }, "&os=linux%20x86_64&", ""},
      {"no ip", [](ReportFacts& f) { f.addresses.ip.reset(); }, "%2B00%3A00&macAddress=", "ipAddress"},
      {"no mac", [](ReportFacts& f) { f.addresses.mac.reset(); }, "&ipAddress=192.168.1.20", "macAddress"},
      {"neither", [](ReportFacts& f) { f.addresses = {}; }, "%2B00%3A00", "Address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportFacts f = base_facts();
    c.change(f);
    const std::string url = services::report_url(prefix, f);
    EXPECT_NE(url.find(c.has), std::string::npos) << url;
    if (!c.lacks.empty()) {
      EXPECT_EQ(url.find(c.lacks), std::string::npos) << url;
    }
  }
  // With neither address the query ends at startedAt, with no trailing separator.
  ReportFacts none = base_facts();
  none.addresses = {};
  EXPECT_TRUE(services::report_url(prefix, none).ends_with("&startedAt=2025-03-01T08%3A15%3A30.123456700%2B00%3A00"));
}

// A known kernel gives "Linux <kernel>" followed by (u) or (m) for the install kind. With no
// kernel it falls back to lowercase linux and the build architecture, and the install kind is
// ignored.
TEST(PlayerReport, OsDescription) {
  const struct {
    std::optional<std::string> kernel;
    bool per_user;
    std::string out;
  } cases[] = {
      {"6.1.0", true, "Linux 6.1.0 (u)"},
      {"6.1.0", false, "Linux 6.1.0 (m)"},
      {"5.15", true, "Linux 5.15 (u)"},
      {std::nullopt, true, "linux " + std::string(os::build_arch())},
      {std::nullopt, false, "linux " + std::string(os::build_arch())},
  };
  for (const auto& c : cases) EXPECT_EQ(services::os_description(c.kernel, c.per_user), c.out);
  // This process: a known kernel on any Linux that runs the tests.
  EXPECT_TRUE(services::os_description().starts_with("Linux ")) << services::os_description();
}

// No executable path means not per-user. Paths under /usr, /usr/local or /opt count as system
// whatever HOME holds. The match is by whole path component and is case-sensitive, so /usrlocal
// and /USR are not system paths. Any other path is per-user, even when HOME is unset or empty.
TEST(PlayerReport, PerUserInstall) {
  const struct {
    std::optional<std::string> exe;
    std::optional<std::string> home;
    bool per_user;
  } cases[] = {
      {std::nullopt, "/home/ann", false},
      {"/home/ann/bin/orvanteel", "/home/ann", true},
      {"/home/ann/bin/orvanteel", "/home/ann/", true},
      {"/home/anna/bin/orvanteel", "/home/ann", true},   // not below home, yet on no system path
      {"/usr/bin/orvanteel", "/home/ann", false},
      {"/opt/orvanteel/orvanteel", "/home/ann", false},
      {"/opt/orvanteel/orvanteel", "/opt", false},        // a system path whatever HOME says
      {"/usr/bin/orvanteel", "/", false},
      {"/usr/bin/orvanteel", "/usr", false},
      {"/usr/local/bin/orvanteel", "/usr/local", false},
      {"/usr/bin/orvanteel", std::nullopt, false},
      {"/usr/bin/orvanteel", "", false},
      {"/srv/players/orvanteel", std::nullopt, true},
      {"/srv/players/orvanteel", "", true},
      {"/USR/bin/orvanteel", "/home/ann", true},          // names are case-sensitive
      {"/usrlocal/orvanteel", "/home/ann", true},
      {"/Home/Ann/orvanteel", "/home/ann", true},         // other case: not below home, not system
  };
  for (const auto& c : cases) {
    // Converts the optional string into the optional path the function takes, and leaves it empty
    // when no executable is given.
    std::optional<std::filesystem::path> exe;
    if (c.exe) exe = *c.exe;
    EXPECT_EQ(services::is_per_user_install(exe, c.home), c.per_user)
        << c.exe.value_or("(none)") << " home " << c.home.value_or("(unset)");
  }
}

}  // namespace
