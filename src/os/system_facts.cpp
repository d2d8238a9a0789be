/*
 * Answers the machine facts declared in its header by pairing a thin reader that asks the system
 * (statvfs, uname, sysconf, getifaddrs, /proc/net/route) with a pure helper that parses or chooses
 * from the raw answer. kernel_version keeps its first answer in a function-local static, so every
 * later call returns the same value. local_ip_and_mac walks the interface list once, sorting
 * entries into IPv4 and hardware lists. It then picks the MAC from the hardware list and the IP by
 * matching default-route interfaces against the IPv4 list; either half can stay unknown on its
 * own.
 */
#include "os/system_facts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace os {

// ---- disk space ------------------------------------------------------------------------------

double available_bytes(const VolumeSpace& space) {
  // Both factors become double before multiplying, so a product beyond 64 bits loses precision
  // instead of wrapping: 10 blocks of 4096 give 40960.0.
  return static_cast<double>(space.available_blocks) * static_cast<double>(space.fragment_size);
}

std::expected<VolumeSpace, std::string> volume_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("statvfs {}: {}", path.string(), std::strerror(errno)));
  // f_bavail counts blocks an unprivileged user may still take, unlike f_bfree, and block counts
  // are in units of f_frsize, not f_bsize.
  return VolumeSpace{static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize)};
}

// ---- kernel ----------------------------------------------------------------------------------

std::optional<std::string> release_version(std::string_view release) {
  // After a leading digit the scan keeps digits and dots up to the first other character:
  // "6.1.0-18-amd64" gives "6.1.0" and "5.15" gives all of it.
  if (release.empty() || release.front() < '0' || release.front() > '9') return std::nullopt;
  const auto end = std::find_if(release.begin(), release.end(),
                                [](char c) { return !((c >= '0' && c <= '9') || c == '.'); });
  return std::string(release.begin(), end);
}

const std::optional<std::string>& kernel_version() {
  // Read once per process; the release does not change while it runs.
  static const std::optional<std::string> version = []() -> std::optional<std::string> {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return release_version(u.release);
  }();
  return version;
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::uint64_t memory_mb(long pages, long page_size) {
  // sysconf answers -1 for an unknown value, which this check turns into 0.
  if (pages <= 0 || page_size <= 0) return 0;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::uint64_t bytes = 0;
  // A product past 64 bits saturates. For example, 2,000,000 pages of 4096 bytes make
  // 8,192,000,000 bytes, which is 7812 MiB once rounded down.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &bytes))
    return UINT64_MAX / kMiB;
  return bytes / kMiB;
}

std::uint64_t total_memory_mb() { return memory_mb(::sysconf(_SC_PHYS_PAGES), ::sysconf(_SC_PAGESIZE)); }

// ---- network addresses -----------------------------------------------------------------------

std::vector<std::string> default_route_interfaces(std::string_view proc_net_route) {
  std::vector<std::string> out;
  std::istringstream lines{std::string(proc_net_route)};
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    // Lines with fewer than two fields are skipped.
    if (!(fields >> iface >> destination)) continue;
    if (destination == "00000000" && std::find(out.begin(), out.end(), iface) == out.end())
      out.push_back(iface);
  }
  return out;
}

std::optional<std::string> pick_ipv4(const std::vector<std::string>& default_interfaces,
                                     const std::vector<Ipv4Entry>& addresses) {
  for (const Ipv4Entry& e : addresses) {
    if (std::find(default_interfaces.begin(), default_interfaces.end(), e.interface) == default_interfaces.end())
      continue;
    const auto& a = e.address;
    if (a[0] == 127 || (a[0] == 169 && a[1] == 254)) return std::nullopt;
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  }
  return std::nullopt;
}

std::optional<std::string> pick_mac(const std::vector<HardwareEntry>& hardware) {
  for (const HardwareEntry& e : hardware) {
    if (e.address.size() < 6) continue;
    // An all-zero address, as the loopback interface reports, is passed over.
    if (std::all_of(e.address.begin(), e.address.begin() + 6, [](std::uint8_t b) { return b == 0; })) continue;
    const auto& b = e.address;
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
  }
  return std::nullopt;
}

AddressPair local_ip_and_mac() {
  ifaddrs* list = nullptr;
  // On failure neither the MAC nor the IP is looked up, and both stay unknown.
  if (::getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);

  std::vector<Ipv4Entry> ipv4;
  std::vector<HardwareEntry> hardware;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may give an entry with no address, such as an interface without one.
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      Ipv4Entry e{i->ifa_name, {}};
      std::memcpy(e.address.data(), &in->sin_addr.s_addr, 4);  // network order: first byte first
      ipv4.push_back(std::move(e));
    } else if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      // The length is clamped to the fixed sll_addr array, so a larger sll_halen never reads past
      // it.
      const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof(ll->sll_addr));
      hardware.push_back({i->ifa_name, std::vector<std::uint8_t>(ll->sll_addr, ll->sll_addr + len)});
    }
  }

  AddressPair pair;
  pair.mac = pick_mac(hardware);
  // Without the route table the IP stays unknown while the MAC found above is kept.
  std::ifstream route("/proc/net/route");
  if (route) {
    std::ostringstream text;
    text << route.rdbuf();
    pair.ip = pick_ipv4(default_route_interfaces(text.str()), ipv4);
  }
  return pair;
}

}  // namespace os
