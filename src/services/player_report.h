#pragma once
// The player report's content: what the CMS learns about the player with SavePlayerInfo
// (free space, system, version, start time, addresses) and how it is written into the URL.
// Pure functions over their inputs; telemetry.h gathers the inputs and sends the report.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/system_facts.h"

namespace services {

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hexadecimal), over the UTF-8 bytes.
std::string percent_encode(std::string_view text);

// Free space in units of 1,000,000,000 bytes; 0 when the volume could not be read.
double free_space_gb(const std::expected<os::VolumeSpace, std::string>& space);

// "Linux 6.1.0 (u)" ((m) when not per user) for a known kernel version; otherwise the system
// word and the build's processor family, "linux x86_64".
std::string os_description(const std::optional<std::string>& kernel_version, bool per_user);
// The same for this process (the kernel version is looked up once per process).
std::string os_description();

// Whether the program runs from a user's own copy: none: false; below /usr/ or /opt/: false,
// whatever home says; anywhere else: true. Paths compare as they are.
bool is_per_user_install(const std::optional<std::filesystem::path>& exe, const std::optional<std::string>& home);
// The same for the executable captured at start and $HOME.
bool is_per_user_install();

// "1.78.8", with "!" appended while an update was found but held back.
std::string report_version(bool blocked_update);

struct ReportFacts {
  double space_gb = 0;
  std::string os;
  std::string version;
  std::string started_at;
  os::AddressPair addresses;
};

// base_url + "api/Player/SavePlayerInfo?space=…&os=…&playerVersion=…&startedAt=…", then
// "&ipAddress=…" and "&macAddress=…" only when known. space has exactly two decimals.
std::string report_url(std::string_view base_url, const ReportFacts& facts);

}  // namespace services
