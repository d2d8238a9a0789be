#pragma once
// The player's runtime configuration: ".env" in the application-data folder (created from a
// built-in template, repaired, migrated) loaded into the process environment over built-in
// defaults, and read into one record, Config, once per process. Also the opening-hours texts
// and the line-preserving rewrite of ".env" used by the opening-hours dialog.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

inline constexpr std::string_view kCmsHost = "cms.orvanteel.com";
inline constexpr std::string_view kCmsDomain = "orvanteel.com";
inline constexpr std::string_view kDefaultBaseUrl = "https://cms.orvanteel.com/api/";
inline constexpr std::string_view kDefaultCmsUrl = "https://cms.orvanteel.com/v4/";
inline constexpr std::string_view kDefaultUpdateUrl =
    "https://updates.orvanteel.com/tools/players/vorlinax-app/release/";
// The release channel's manifest: kDefaultUpdateUrl followed by "latest.json".
inline constexpr std::string_view kReleaseManifestUrl =
    "https://updates.orvanteel.com/tools/players/vorlinax-app/release/latest.json";
// The Power BI lookup's two fixed addresses, not settings: the CMS's endpoint and the relay
// script on the update host.
inline constexpr std::string_view kPowerBiCmsUrl = "https://cms.orvanteel.com/api/PowerBI/GetReport";
inline constexpr std::string_view kPowerBiRelayUrl =
    "https://updates.orvanteel.com/orvanteel-asr/pbi-test2/get-powerbi-report.php";
// An UPDATE_URL that older templates shipped; it never served manifests.
inline constexpr std::string_view kObsoleteUpdateUrl = "https://cms.orvanteel.com/player/brivel/";

// Hosts the local proxy serves without configuration: three exact hosts, then four wildcard
// domains (the last four are also the proxy's always-rewritten domains).
inline constexpr std::array<std::string_view, 7> kBuiltinProxyHosts = {
    "data.buienradar.nl", "image.buienradar.nl", "v0.ovapi.nl",
    "*.euronews.com",     "*.anp.nl",            "*.nos.nl",
    "*.rivm.nl"};

// The ".env" keys of the opening hours, Monday first.
inline constexpr std::array<std::string_view, 7> kHoursKeys = {
    "HOURS_MON", "HOURS_TUE", "HOURS_WED", "HOURS_THU", "HOURS_FRI", "HOURS_SAT", "HOURS_SUN"};

// The shortest sync interval that an override in ".env" may set.
inline constexpr std::uint64_t kMinSyncIntervalSeconds = 15;

// One day's opening hours in minutes after midnight, open < close (no range over midnight).
struct DayHours {
  std::uint16_t open = 0;
  std::uint16_t close = 0;
  bool operator==(const DayHours&) const = default;
};

enum class OffHoursMode { off = 0, black = 1, sleep = 2 };

// "off", "black" or "sleep".
std::string_view off_hours_mode_word(OffHoursMode mode);

// "HH:MM" (one or more digits each, optional "+") to the minute of the day.
std::expected<std::uint16_t, std::string> parse_hhmm(std::string_view text);
// "09:00-17:30" to its hours; empty or "closed" (any case) gives none.
std::expected<std::optional<DayHours>, std::string> parse_day_hours(std::string_view text);
// "09:00-17:30", or "closed" for none; parse_day_hours reads it back.
std::string format_day_hours(const std::optional<DayHours>& hours);

// A number of seconds as a duration for timers and time arithmetic. Values too large to add
// to a clock saturate at about a century instead of wrapping into a wait that ends at once.
std::chrono::seconds saturating_seconds(std::uint64_t seconds);

// The built-in ".env", written when the file is missing.
std::string_view env_template();

class Config {
 public:
  static constexpr std::string_view kStateName = "vorlinax_app_lib::config::Config";
  // The built-in defaults.
  Config();

  // Creates, repairs and loads "<app_data_dir>/.env" into the process environment, then reads
  // the settings from the environment. Never fails: problems are logged and defaults kept.
  // Call once, before other threads read the environment.
  static Config load(const std::filesystem::path& app_data_dir);

  std::optional<std::uint64_t> playlist_check_timeout;  // PLAYLIST_CHECK_TIMEOUT, seconds
  std::string base_url{kDefaultBaseUrl};                // BASE_URL, ends with "/"
  std::string cms_url{kDefaultCmsUrl};                  // CMS_URL, ends with "/"
  std::string update_url{kDefaultUpdateUrl};            // UPDATE_URL, ends with "/"
  std::vector<std::string> proxy_hosts;                 // built-in hosts, then PROXY_HOSTS
  std::uint64_t proxy_ttl_seconds = 60;                 // PROXY_TTL_SECONDS
  std::array<std::optional<DayHours>, 7> hours;         // HOURS_MON … HOURS_SUN
  bool kiosk = false;                                   // QV_MODE=kiosk
  bool autostart = true;                                // QV_AUTOSTART
  OffHoursMode off_hours_mode = OffHoursMode::off;      // OFF_HOURS_MODE

  // The ".env" that load() read; empty for a default record.
  std::filesystem::path env_path() const;
  void set_env_path(std::filesystem::path path);

  // The sync interval set in ".env", raised to kMinSyncIntervalSeconds; none without one.
  std::optional<std::chrono::seconds> sync_interval_override() const;
  // How long the proxy keeps a cached answer.
  std::chrono::seconds proxy_ttl() const;

 private:
  // The path behind its own lock; copies take the lock of the source.
  class LockedPath {
   public:
    LockedPath() = default;
    LockedPath(const LockedPath& other) : path_(other.get()) {}
    LockedPath& operator=(const LockedPath& other) {
      if (this != &other) set(other.get());
      return *this;
    }
    std::filesystem::path get() const {
      std::lock_guard lock(mutex_);
      return path_;
    }
    void set(std::filesystem::path p) {
      std::lock_guard lock(mutex_);
      path_ = std::move(p);
    }

   private:
    mutable std::mutex mutex_;
    std::filesystem::path path_;
  };
  LockedPath env_path_;
};

// Rewrites ".env" with each key of updates set to its value (in place of its existing lines)
// or, for none, removed; other lines are kept. New keys are appended under a comment. The text
// goes to "env.tmp" beside it, then replaces ".env". A key or value holding CR, LF or NUL is
// refused, and so is a file that exists but cannot be read.
std::expected<void, std::string> write_env_values(
    const std::filesystem::path& env_path,
    const std::map<std::string, std::optional<std::string>>& updates);

// The opening hours as the page sees them.
struct DayHoursStr {
  std::string open;
  std::string close;
  bool operator==(const DayHoursStr&) const = default;
};

struct HoursConfigView {
  std::array<std::optional<DayHoursStr>, 7> days;  // Monday first
  OffHoursMode mode = OffHoursMode::off;

  static HoursConfigView from(const Config& config);
  // {"days": [null | {"open": "HH:MM", "close": "HH:MM"} ×7], "mode": "off"|"black"|"sleep"}
  nlohmann::ordered_json to_json() const;
};

}  // namespace app
