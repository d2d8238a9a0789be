#pragma once
// Facts about the machine the player runs on: free disk space, the kernel release, the physical
// memory and the network addresses. Each fact is a pure function over what the system
// answered, so it can be tested with made-up answers, plus a thin reader that asks the system.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// ---- disk space ------------------------------------------------------------------------------

// What statvfs answers for a volume: the blocks an unprivileged user may still use and the
// size of one.
struct VolumeSpace {
  std::uint64_t available_blocks = 0;
  std::uint64_t fragment_size = 0;
};

// available blocks × fragment size, in bytes (as a float: the product can exceed 64 bits).
double available_bytes(const VolumeSpace& space);

// statvfs of the volume that holds path. Error: "statvfs {path}: {cause}".
std::expected<VolumeSpace, std::string> volume_space(const std::filesystem::path& path);

// ---- kernel ----------------------------------------------------------------------------------

// The leading digits and dots of a kernel release ("6.1.0" of "6.1.0-18-amd64"); none when it
// does not start with a digit.
std::optional<std::string> release_version(std::string_view release);

// release_version of uname's release, looked up on the first call only: later calls get the
// same result, an unknown one too.
const std::optional<std::string>& kernel_version();

// The processor family the program was built for ("x86_64", "aarch64", ...).
std::string_view build_arch();

// ---- memory ----------------------------------------------------------------------------------

// physical pages × page size in whole MiB (rounded down); 0 when either is unknown (not above 0).
std::uint64_t memory_mb(long pages, long page_size);

// memory_mb of what sysconf answers for _SC_PHYS_PAGES and _SC_PAGESIZE.
std::uint64_t total_memory_mb();

// ---- network addresses -----------------------------------------------------------------------

// The IPv4 address in dotted decimal ("192.168.1.20") and the hardware address as six upper-case
// hexadecimal bytes joined by ":" ("00:1A:2B:3C:4D:5E"); each none when unknown.
struct AddressPair {
  std::optional<std::string> ip;
  std::optional<std::string> mac;
  bool operator==(const AddressPair&) const = default;
};

// One IPv4 address of an interface, in the order the system lists them.
struct Ipv4Entry {
  std::string interface;
  std::array<std::uint8_t, 4> address{};
};

// One interface's hardware address (any length), in the order the system lists them.
struct HardwareEntry {
  std::string interface;
  std::vector<std::uint8_t> address;
};

// The interfaces that carry a default route (destination 0.0.0.0), from the text of
// /proc/net/route, in table order.
std::vector<std::string> default_route_interfaces(std::string_view proc_net_route);

// The first IPv4 address of a default-route interface. A first address in 127.0.0.0/8 or
// 169.254.0.0/16 gives none; no later one is tried.
std::optional<std::string> pick_ipv4(const std::vector<std::string>& default_interfaces,
                                     const std::vector<Ipv4Entry>& addresses);

// The first hardware address whose first six bytes are not all zero.
std::optional<std::string> pick_mac(const std::vector<HardwareEntry>& hardware);

// Reads the routing table and the interface list. The two lookups are independent: the MAC may
// belong to another interface than the IPv4 address. A failing query leaves its value unknown.
AddressPair local_ip_and_mac();

}  // namespace os
