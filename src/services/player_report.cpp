/*
 * Builds the player report and its URL from percent-encoding, free space in decimal gigabytes, the
 * system description, the per-user test and the version text. Each overload that takes no
 * arguments reads this process's facts and passes them to the pure overload beside it, so the pure
 * ones can be called with any inputs.
 */
#include "services/player_report.h"

#include <cstdlib>

#include <fmt/format.h>

#include "os/process.h"
#include "util/identity.h"

namespace services {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  // Three bytes per input byte is the worst case, when every byte is escaped.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c))
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

double free_space_gb(const std::expected<os::VolumeSpace, std::string>& space) {
  // Decimal units: 12,500,000,000 available bytes give 12.5.
  return space ? os::available_bytes(*space) / 1'000'000'000.0 : 0.0;
}

std::string os_description(const std::optional<std::string>& kernel_version, bool per_user) {
  if (!kernel_version) return fmt::format("linux {}", os::build_arch());
  return fmt::format("Linux {}{}", *kernel_version, per_user ? " (u)" : " (m)");
}

std::string os_description() {
  const auto& version = os::kernel_version();
  // The per-user test runs only when a kernel version is known, because the fallback text does not
  // show it.
  return version ? os_description(version, is_per_user_install()) : os_description(std::nullopt, false);
}

bool is_per_user_install(const std::optional<std::filesystem::path>& exe, const std::optional<std::string>& /*home*/) {
  if (!exe) return false;
  const std::string path = exe->string();
  // HOME plays no part: HOME=/ or HOME=/usr must not make a packaged copy per-user.
  return !path.starts_with("/usr/") && !path.starts_with("/opt/");
}

bool is_per_user_install() {
  auto exe = os::self_exe();
  const char* home = std::getenv("HOME");
  // $HOME is passed along, but the overload it reaches ignores it.
  return is_per_user_install(exe ? std::optional(*exe) : std::nullopt,
                             home ? std::optional<std::string>(home) : std::nullopt);
}

std::string report_version(bool blocked_update) {
  return blocked_update ? fmt::format("{}!", util::kVersion) : std::string(util::kVersion);
}

std::string report_url(std::string_view base_url, const ReportFacts& facts) {
  // "{:.2f}": fmt's "{:.2}" means two significant digits, not two decimals.
  std::string url = fmt::format("{}api/Player/SavePlayerInfo?space={:.2f}&os={}&playerVersion={}&startedAt={}",
                                base_url, facts.space_gb, percent_encode(facts.os), percent_encode(facts.version),
                                percent_encode(facts.started_at));
  // Each address parameter is appended only when known, so either may be absent from the URL.
  if (facts.addresses.ip) url += fmt::format("&ipAddress={}", percent_encode(*facts.addresses.ip));
  if (facts.addresses.mac) url += fmt::format("&macAddress={}", percent_encode(*facts.addresses.mac));
  return url;
}

}  // namespace services
