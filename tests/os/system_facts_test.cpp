/*
 * Tests the system facts helpers mostly as pure functions over given inputs: kernel release
 * strings, statvfs figures, routing table text and lists of interface addresses. Live calls to
 * kernel_version, volume_space and local_ip_and_mac are checked only for presence or shape, since
 * their values depend on the machine. pick_ipv4 is fed interface names in the form
 * default_route_interfaces returns.
 */
#include "os/system_facts.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using os::HardwareEntry;
using os::Ipv4Entry;

// Only a leading run of digits and dots counts: "6.6.12+rpt-rpi-v8" stops at '+', while "-rc1" and
// "linux-6.1" start with no digit and give nullopt, as does the empty string.
TEST(SystemFacts, ReleaseVersionTakesLeadingDigitsAndDots) {
  const struct {
    const char* release;
    std::optional<std::string> version;
  } cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.0-105-generic", "5.15.0"},
      {"6.8.0", "6.8.0"},
      {"4.19.128-microsoft-standard", "4.19.128"},
      {"6.6.12+rpt-rpi-v8", "6.6.12"},
      {"10", "10"},
      {"", std::nullopt},
      {"-rc1", std::nullopt},
      {"linux-6.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os::release_version(c.release), c.version) << c.release;
  // Asked once per process: the same object every time.
  EXPECT_EQ(&os::kernel_version(), &os::kernel_version());
  // The live kernel is only expected to yield some version.
  EXPECT_TRUE(os::kernel_version().has_value());
}

TEST(SystemFacts, VolumeSpaceOfAFolderAndOfNothing) {
  testing_support::TempDir dir;
  auto space = os::volume_space(dir.path());
  ASSERT_TRUE(space) << space.error();
  EXPECT_GT(space->fragment_size, 0u);
  EXPECT_DOUBLE_EQ(os::available_bytes(*space),
                   static_cast<double>(space->available_blocks) * static_cast<double>(space->fragment_size));
  auto missing = os::volume_space(dir / "no" / "such");
  ASSERT_FALSE(missing);
  // The error names the failed call, statvfs, so a missing path is reported rather than answered
  // with zeros.
  EXPECT_TRUE(missing.error().starts_with("statvfs ")) << missing.error();
  // Blocks and their size do not wrap around 64 bits.
  EXPECT_DOUBLE_EQ(os::available_bytes({1ull << 62, 1ull << 12}), 0x1p74);
}

TEST(SystemFacts, DefaultRouteInterfacesFromTheRoutingTable) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0201A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
      "broken\n";
  // Only default routes count: wlan0's first row has a non-zero destination, eth0 has two default
  // rows yet is listed once, and the header line and the truncated "broken" row yield nothing.
  EXPECT_EQ(os::default_route_interfaces(table), (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_TRUE(os::default_route_interfaces("").empty());
  // A table with only its header line has no default route.
  EXPECT_TRUE(os::default_route_interfaces(table.substr(0, table.find('\n') + 1)).empty());
}

TEST(SystemFacts, Ipv4IsTheFirstAddressOfADefaultRouteInterface) {
  const std::vector<std::string> routes{"eth0", "wlan0"};
  const struct {
    const char* name;
    std::vector<Ipv4Entry> addresses;
    std::optional<std::string> ip;
  } cases[] = {
      {"first of a routed interface",
       {{"lo", {127, 0, 0, 1}}, {"docker0", {172, 17, 0, 1}}, {"eth0", {192, 168, 1, 20}}, {"wlan0", {10, 0, 0, 5}}},
       "192.168.1.20"},
      {"listing order decides, not route order", {{"wlan0", {10, 0, 0, 5}}, {"eth0", {192, 168, 1, 20}}}, "10.0.0.5"},
      {"link-local first gives none", {{"eth0", {169, 254, 10, 20}}, {"wlan0", {10, 0, 0, 5}}}, std::nullopt},
      {"loopback first gives none", {{"eth0", {127, 1, 2, 3}}, {"wlan0", {10, 0, 0, 5}}}, std::nullopt},
      {"169.x outside link-local is kept", {{"eth0", {169, 253, 0, 1}}}, "169.253.0.1"},
      {"no routed interface", {{"docker0", {172, 17, 0, 1}}}, std::nullopt},
      {"no addresses", {}, std::nullopt},
      {"all bytes written", {{"eth0", {255, 0, 10, 254}}}, "255.0.10.254"},
  };
  // The first address of a routed interface in listing order decides alone: a link-local 169.254
  // or loopback 127 address there gives none, even when a later routed interface has a usable one.
  for (const auto& c : cases) EXPECT_EQ(os::pick_ipv4(routes, c.addresses), c.ip) << c.name;
  // With no default route interfaces no address qualifies.
  EXPECT_EQ(os::pick_ipv4({}, {{"eth0", {192, 168, 1, 20}}}), std::nullopt);
}

TEST(SystemFacts, MacIsTheFirstHardwareAddressNotAllZero) {
  const struct {
    const char* name;
    std::vector<HardwareEntry> hardware;
    std::optional<std::string> mac;
  } cases[] = {
      {"loopback skipped",
       {{"lo", {0, 0, 0, 0, 0, 0}}, {"eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}, {"wlan0", {1, 2, 3, 4, 5, 6}}},
       "00:1A:2B:3C:4D:5E"},
      {"short address skipped", {{"tun0", {}}, {"x", {1, 2, 3}}, {"eth0", {0xde, 0xad, 0xbe, 0xef, 0, 1}}},
       "DE:AD:BE:EF:00:01"},
      {"first six bytes decide", {{"ib0", {0, 0, 0, 0, 0, 0, 9, 9}}, {"ib1", {0, 0, 0, 0, 0, 1, 9, 9}}},
       "00:00:00:00:00:01"},
      {"none", {{"lo", {0, 0, 0, 0, 0, 0}}}, std::nullopt},
  };
  // Entries shorter than six bytes are skipped, longer ones are judged by their first six, and the
  // result is uppercase hex pairs joined by colons.
  for (const auto& c : cases) EXPECT_EQ(os::pick_mac(c.hardware), c.mac) << c.name;
}

TEST(SystemFacts, LocalAddressesHaveTheirShapes) {
  const os::AddressPair pair = os::local_ip_and_mac();
  // Either value may be absent, so only the present ones are matched against the dotted-quad and
  // colon-hex shapes.
  if (pair.ip) {
    EXPECT_TRUE(std::regex_match(*pair.ip, std::regex(R"(\d{1,3}(\.\d{1,3}){3})"))) << *pair.ip;
  }
  if (pair.mac) {
    EXPECT_TRUE(std::regex_match(*pair.mac, std::regex(R"([0-9A-F]{2}(:[0-9A-F]{2}){5})"))) << *pair.mac;
  }
}

}  // namespace
