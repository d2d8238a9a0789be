/*
 * Builds the runtime Config from a ".env" file in the app data folder and writes settings back
 * into it. Config::load creates the file from the template when stat fails, strips stray control
 * bytes, applies two text migrations, and copies every parsed entry into the process environment
 * with setenv. Only then does it read settings from the environment, so a value from the file
 * overrides one inherited from the parent process. Every rewrite goes through replace_env_file, a
 * temporary file renamed over the target. write_env_values edits keys in place for the UI, and the
 * hours helpers convert between "HH:MM-HH:MM" text and minute counts.
 */
#include "app/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/dotenv.h"
#include "logging/log.h"
#include "util/files.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorlinax_app_lib::config";

// Written as it stands when no .env exists. Only BASE_URL, CMS_URL and PROXY_HOSTS are active in
// it; every other setting is commented out, so the built-in defaults apply.
constexpr std::string_view kTemplate = R"(# Orvanteel player runtime configuration. Edit and restart the player to apply.
# The defaults target the production CMS; uncomment the acceptance lines below to switch.
BASE_URL='https://cms.orvanteel.com/api/'
CMS_URL='https://cms.orvanteel.com/v4/'
#BASE_URL='https://acc-cms.orvanteel.com/api/'
#CMS_URL='https://acc-cms.orvanteel.com/v4/'

# Operating mode. regular (the default) quits at once on Ctrl+Q; kiosk asks for confirmation
# first. The --kiosk command-line option (used by the kiosk launcher) overrides this setting.
#QV_MODE=kiosk

# Start at login. On by default so that a kiosk comes back after a reboot; set it to false on
# a development machine.
#QV_AUTOSTART=false

# Log level: trace, debug, info, warn, error or off (default info). Logs rotate at 5 MB and
# the last 10 files are kept.
#QV_LOG_LEVEL=info

# Update endpoint. The updater fetches this value followed by latest.json; the commented
# default equals the built-in endpoint. Point it at a staging URL to test an update.
#UPDATE_URL='https://updates.orvanteel.com/tools/players/vorlinax-app/release/'

# Playlist refresh interval in seconds. A value here overrides the CMS's, with a hard floor
# of 15 s; when commented out the CMS's value is used (300 s by default).
#PLAYLIST_CHECK_TIMEOUT=300

# Proxy hosts: extra hosts served through the local reverse proxy, in addition to the
# built-in list. Comma-separated; a leading *. matches any subdomain. The default routes every
# subdomain of the CMS's own domain through the local proxy, so templates can use the CMS's
# own CORS shim.
PROXY_HOSTS=*.orvanteel.com

# Proxy cache lifetime in seconds (default 60).
#PROXY_TTL_SECONDS=60

# Opening hours. Outside the listed hours the screen is blanked or the display sleeps (see
# OFF_HOURS_MODE) while sync, heartbeat and caching go on. 24-hour local times; each value is
# an opening and a closing time joined by - (as 09:00-17:30) or closed. Day keys MON to SUN.
# Editable in the player with Ctrl+H. Without HOURS_ lines the screen is always on.
#HOURS_MON=09:00-17:30
#HOURS_TUE=09:00-17:30
#HOURS_WED=09:00-17:30
#HOURS_THU=09:00-17:30
#HOURS_FRI=09:00-21:00
#HOURS_SAT=10:00-17:00
#HOURS_SUN=closed

# Off-hours behaviour. off shows content around the clock even with hours set (the default);
# black covers the screen with black while the player keeps updating; sleep turns the display
# off until the next opening. Ctrl+Shift+W brings the screen back for 30 minutes in any mode.
#OFF_HOURS_MODE=black

# Screen placement: screen number, x, y, width, height. Unset picks the secondary monitor, or
# the primary when there is only one.
#SCREEN_SETTINGS='1, 0, 0, 1920, 1080'
)";

std::shared_ptr<spdlog::logger> logger() { return logging::get(kTarget); }

// Decimal digits with an optional leading "+", fitting T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // Only one leading "+" is dropped. "++1", "-1", spaces, an empty string and a lone "+" all give
  // nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    // Overflow is checked before multiplying. For uint16_t, 6553 followed by 6 is rejected because
    // (65535 - 6) / 10 = 6552 < 6553, while 6553 followed by 5 gives 65535.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// The file as UTF-8 text, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = util::read_file(path);
  // The migrations call this, so an unreadable or non-UTF-8 file makes them do nothing.
  if (!bytes || !util::valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Writes text to "env.tmp" beside the target and renames it over the target, so ".env" is
// always either the old or the new file. The target's permissions stay.
std::expected<void, std::string> replace_env_file(const fs::path& target, std::string_view text) {
  auto replaced = util::replace_file(target, text, target.parent_path() / "env.tmp");
  if (!replaced) return std::unexpected(replaced.error().text);
  return {};
}

void sanitize(const fs::path& path) {
  auto bytes = util::read_file(path);
  // An unreadable file is left alone here; load_into_environment reports the read failure later.
  if (!bytes) return;
  std::string kept;
  std::vector<std::pair<unsigned char, std::size_t>> stray;
  // Bytes below 32 other than tab, LF and CR are dropped, with each one's offset in the original
  // file kept. All other bytes, 127 and above included, stay in order.
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    auto c = static_cast<unsigned char>((*bytes)[i]);
    if (c < 32 && c != '\t' && c != '\n' && c != '\r')
      stray.emplace_back(c, i);
    else
      kept += static_cast<char>(c);
  }
  if (stray.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < stray.size() && i < 5; ++i)
    list += fmt::format("{}0x{:02x}@{}", i ? ", " : "", stray[i].first, stray[i].second);
  // Seven stray bytes add " +2 more".
  std::string more = stray.size() > 5 ? fmt::format(" +{} more", stray.size() - 5) : "";
  if (auto written = replace_env_file(path, kept); written) {
    logger()->info(".env sanitize: stripped {} stray control byte(s) ({}{})", stray.size(), list, more);
  } else {
    logger()->warn(".env sanitize: found {} stray control byte(s) ({}{}) but rewrite failed: {}",
                   stray.size(), list, more, written.error());
  }
}

// A PROXY_HOSTS line, active or commented out.
bool mentions_proxy_hosts(std::string_view line) {
  // Any run of leading '#' is removed before the second trim, so "#PROXY_HOSTS=" and "##
  // PROXY_HOSTS=" both count. Any such line, active or not, stops migrate_proxy_hosts from adding
  // one, so it adds at most once.
  std::string_view s = util::trim(line);
  while (s.starts_with('#')) s.remove_prefix(1);
  return util::trim(s).starts_with("PROXY_HOSTS=");
}

void migrate_proxy_hosts(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // On the last line without '\n', substr with npos takes the rest, and remove_prefix then
    // empties it to end the loop.
    std::size_t nl = rest.find('\n');
    if (mentions_proxy_hosts(rest.substr(0, nl))) return;
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  std::string line = fmt::format("PROXY_HOSTS=*.{}", kCmsDomain);
  std::string out = *text;
  // Ensures the old text ends in a newline, so the blank line, comment and PROXY_HOSTS line start
  // on their own lines.
  if (out.empty() || !out.ends_with('\n')) out += '\n';
  out += fmt::format(
      "\n# Added by 1.70 migration: first-party CMS hosts routed through the\n"
      "# local CORS-adding /_proxy so templates hitting {}/proxy.asp\n"
      "# (their own CORS shim) work without a rebuild. Edit freely.\n"
      "{}\n",
      kCmsHost, line);
  if (auto written = replace_env_file(path, out); written)
    logger()->info(".env migration: added `{}`", line);
  else
    logger()->warn(".env migration (PROXY_HOSTS): write failed: {}", written.error());
}

void migrate_obsolete_update_url(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return;
  std::string fossil = fmt::format("UPDATE_URL='{}'", kObsoleteUpdateUrl);
  std::string out;
  bool replaced = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // Each line keeps its own ending, so joining the unchanged lines back reproduces them byte for
    // byte.
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    std::string_view content = line;
    // Strips LF and CR so the comparison ignores CRLF endings; ending keeps what was stripped.
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
      content.remove_suffix(1);
    std::string_view ending = line.substr(content.size());
    // After trimming, the match must be exact, quotes included; a line quoted differently stays as
    // it is.
    if (util::trim(content) == fossil) {
      out += fmt::format("#UPDATE_URL='{}'", kDefaultUpdateUrl);
      // A matching last line that had no newline gets "\n".
      out += ending.empty() ? std::string_view("\n") : ending;
      replaced = true;
    } else {
      out += line;
    }
  }
  // The file is rewritten only when at least one line matched.
  if (!replaced) return;
  if (auto written = replace_env_file(path, out); written)
    logger()->info(".env migration: commented out obsolete `{}` line", fossil);
  else
    logger()->warn(".env migration (UPDATE_URL fossil): write failed: {}", written.error());
}

void load_into_environment(const fs::path& path) {
  auto bytes = util::read_file(path);
  // On a read failure no variables are set, so settings come from the inherited environment and
  // the built-in defaults.
  if (!bytes) {
    logger()->warn(".env parse failed: {}; falling back to built-in defaults",
                   fmt::format("read {}: {}", path.string(), std::strerror(bytes.error())));
    return;
  }
  auto parsed = dotenv::parse(*bytes);
  // Every returned entry is exported with overwrite on, even when parsed.error is set; the warning
  // follows.
  for (const auto& e : parsed.entries) ::setenv(e.key.c_str(), e.value.c_str(), 1);
  if (parsed.error)
    logger()->warn(".env parse failed: {}; falling back to built-in defaults", *parsed.error);
}

// The variable's value, or nothing when it is absent or not UTF-8.
std::optional<std::string> env(const char* key) {
  // A value that is not UTF-8 counts as absent, so the default stays.
  const char* v = std::getenv(key);
  if (!v || !util::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string with_slash(std::string url) {
  if (!url.ends_with('/')) url += '/';
  return url;
}

void read_settings(Config& c) {
  if (auto v = env("BASE_URL"); v && !v->empty()) c.base_url = with_slash(*v);
  if (auto v = env("CMS_URL"); v && !v->empty()) c.cms_url = with_slash(*v);
  if (auto v = env("UPDATE_URL")) {
    std::string url = with_slash(*v);
    // The comparison is made after the slash is added, so the obsolete value matches with or
    // without its trailing slash.
    if (url == kObsoleteUpdateUrl) {
      std::string_view bare = kObsoleteUpdateUrl.substr(std::string_view("https://").size());
      logger()->warn(
          "UPDATE_URL in .env is the obsolete placeholder '{}' — ignoring, using default ({}). "
          "Remove or update the .env line to silence this warning.",
          bare, kDefaultUpdateUrl);
    } else {
      c.update_url = std::move(url);
    }
  }
  // Blank leaves the override unset, so the CMS value applies. The floor is applied later in
  // sync_interval_override, not here.
  if (auto v = env("PLAYLIST_CHECK_TIMEOUT")) {
    std::string_view t = util::trim(*v);
    if (!t.empty()) {
      if (auto n = parse_unsigned<std::uint64_t>(t))
        c.playlist_check_timeout = *n;
      else
        logger()->warn("PLAYLIST_CHECK_TIMEOUT=\"{}\" is not a number, ignoring", *v);
    }
  }
  // Hosts are split on commas and trimmed. Blank items and hosts already present, built-in ones
  // included, are skipped: "a, b,,a" appends just "a" and "b".
  if (auto v = env("PROXY_HOSTS"); v && !util::trim(*v).empty()) {
    std::string_view rest = *v;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string host(util::trim(rest.substr(0, comma)));
      if (!host.empty() && std::find(c.proxy_hosts.begin(), c.proxy_hosts.end(), host) == c.proxy_hosts.end())
        c.proxy_hosts.push_back(std::move(host));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Unlike PLAYLIST_CHECK_TIMEOUT, a bad value here is ignored without a warning.
  if (auto v = env("PROXY_TTL_SECONDS"))
    if (auto n = parse_unsigned<std::uint64_t>(util::trim(*v))) c.proxy_ttl_seconds = *n;
  // Any value other than "kiosk", in any letter case, turns kiosk off, so a typo means regular
  // mode.
  if (auto v = env("QV_MODE")) c.kiosk = util::ascii_lower(util::trim(*v)) == "kiosk";
  if (auto v = env("QV_AUTOSTART")) {
    std::string w = util::ascii_lower(util::trim(*v));
    // Only 0, no, off and false turn autostart off; any other value, empty included, turns it on.
    c.autostart = !(w == "0" || w == "no" || w == "off" || w == "false");
  }
  // c.hours follows the order of kHoursKeys. An absent key leaves that day's default, an invalid
  // one closes the day, and "closed" or a blank value also give no hours.
  for (std::size_t day = 0; day < kHoursKeys.size(); ++day) {
    std::string key(kHoursKeys[day]);
    auto v = env(key.c_str());
    if (!v) continue;
    if (auto hours = parse_day_hours(*v)) {
      c.hours[day] = *hours;
    } else {
      logger()->warn("{}={} invalid ({}); treating as closed", key, util::quoted(*v), hours.error());
      c.hours[day] = std::nullopt;
    }
  }
  if (auto v = env("OFF_HOURS_MODE")) {
    std::string w = util::ascii_lower(util::trim(*v));
    // An empty value or off means off; any unknown word warns and also means off.
    if (w.empty() || w == "off") {
      c.off_hours_mode = OffHoursMode::off;
    } else if (w == "black") {
      c.off_hours_mode = OffHoursMode::black;
    } else if (w == "sleep") {
      c.off_hours_mode = OffHoursMode::sleep;
    } else {
      logger()->warn("OFF_HOURS_MODE={} invalid; using off", util::quoted(w));
      c.off_hours_mode = OffHoursMode::off;
    }
  }
}

// A minute of the day as "HH:MM".
std::string format_hhmm(std::uint16_t minute) { return fmt::format("{:02}:{:02}", minute / 60, minute % 60); }

bool has_line_break_or_nul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; without it, the literal would end at the NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Where a key appended by write_env_values goes: weekdays first, then OFF_HOURS_MODE, then
// the rest in byte order.
std::pair<int, std::string_view> append_rank(std::string_view key) {
  // Pairs sort by rank first: day keys by their index in kHoursKeys, then OFF_HOURS_MODE at 7,
  // then all other keys at 8 ordered by their bytes.
  for (std::size_t i = 0; i < kHoursKeys.size(); ++i)
    if (key == kHoursKeys[i]) return {static_cast<int>(i), {}};
  if (key == "OFF_HOURS_MODE") return {7, {}};
  return {8, key};
}

}  // namespace

std::string_view off_hours_mode_word(OffHoursMode mode) {
  switch (mode) {
    case OffHoursMode::black: return "black";
    case OffHoursMode::sleep: return "sleep";
    // Covers off and any other value.
    default: return "off";
  }
}

// Splits at the first colon, and the digit counts are free: "9:05" and "09:5" both give 9*60+5 =
// 545. "24:00" fails as out of range, and "12:30:00" fails as a bad minute because the second
// colon lands in the minute text.
std::expected<std::uint16_t, std::string> parse_hhmm(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected("bad time " + util::quoted(text));
  std::string_view hour_text = text.substr(0, colon);
  std::string_view minute_text = text.substr(colon + 1);
  auto hour = parse_unsigned<std::uint16_t>(hour_text);
  if (!hour) return std::unexpected("bad hour " + util::quoted(hour_text));
  auto minute = parse_unsigned<std::uint16_t>(minute_text);
  if (!minute) return std::unexpected("bad minute " + util::quoted(minute_text));
  if (*hour > 23 || *minute > 59)
    return std::unexpected(fmt::format("out of range {:02}:{:02}", *hour, *minute));
  return static_cast<std::uint16_t>(*hour * 60 + *minute);
}

// Splits at the first '-', and closing must be strictly later, so "22:00-02:00" and "09:00-09:00"
// fail. The message uses minute counts: "10:00-09:00" gives "close 540 must be after open 600".
std::expected<std::optional<DayHours>, std::string> parse_day_hours(std::string_view text) {
  text = util::trim(text);
  if (text.empty() || util::ascii_lower(text) == "closed") return std::nullopt;
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::unexpected("missing '-'");
  auto open = parse_hhmm(util::trim(text.substr(0, dash)));
  if (!open) return std::unexpected(open.error());
  auto close = parse_hhmm(util::trim(text.substr(dash + 1)));
  if (!close) return std::unexpected(close.error());
  if (*open >= *close)
    return std::unexpected(fmt::format("close {} must be after open {}", *close, *open));
  return DayHours{*open, *close};
}

std::string format_day_hours(const std::optional<DayHours>& hours) {
  if (!hours) return "closed";
  // The inverse of parse_day_hours: {545, 1050} gives "09:05-17:30".
  return fmt::format("{}-{}", format_hhmm(hours->open), format_hhmm(hours->close));
}

std::chrono::seconds saturating_seconds(std::uint64_t seconds) {
  // About a century, 100*366*86400 = 3162240000 s. Capping at it keeps the cast to a signed 64-bit
  // count from wrapping; UINT64_MAX becomes 3162240000 s.
  constexpr std::uint64_t kCentury = 100ULL * 366 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kCentury)));
}

std::string_view env_template() { return kTemplate; }

// Starts with the built-in proxy hosts; read_settings appends the ones from PROXY_HOSTS after
// them.
Config::Config() : proxy_hosts(kBuiltinProxyHosts.begin(), kBuiltinProxyHosts.end()) {}

Config Config::load(const fs::path& app_data_dir) {
  fs::path path = app_data_dir / ".env";
  struct stat st {};
  // Any stat failure, not only a missing file, writes the template; a failed write is ignored and
  // the later steps cope with an unreadable file.
  if (::stat(path.c_str(), &st) != 0) (void)replace_env_file(path, kTemplate);
  // Sanitizing comes first so the migrations work on cleaned text, and all rewrites finish before
  // load_into_environment reads the file.
  sanitize(path);
  migrate_proxy_hosts(path);
  migrate_obsolete_update_url(path);
  load_into_environment(path);
  logger()->info(".env: {}", path.string());

  Config c;
  read_settings(c);
  c.set_env_path(path);
  logger()->info("config: BASE_URL={}", c.base_url);
  logger()->info("config: CMS_URL={}", c.cms_url);
  logger()->info("config: UPDATE_URL={}", c.update_url);
  // Logged only when the file or environment set an override.
  if (c.playlist_check_timeout)
    logger()->info("config: PLAYLIST_CHECK_TIMEOUT={}s (env override)", *c.playlist_check_timeout);
  return c;
}

fs::path Config::env_path() const { return env_path_.get(); }
void Config::set_env_path(fs::path path) { env_path_.set(std::move(path)); }

std::optional<std::chrono::seconds> Config::sync_interval_override() const {
  if (!playlist_check_timeout) return std::nullopt;
  // Values below kMinSyncIntervalSeconds, 0 included, are raised to it; larger ones pass, capped
  // by saturating_seconds.
  return saturating_seconds(std::max(*playlist_check_timeout, kMinSyncIntervalSeconds));
}

// No floor here, so 0 gives a zero lifetime.
std::chrono::seconds Config::proxy_ttl() const { return saturating_seconds(proxy_ttl_seconds); }

std::expected<void, std::string> write_env_values(
    const fs::path& env_path, const std::map<std::string, std::optional<std::string>>& updates) {
  // Every key and value is checked before anything is read or written, so a bad entry leaves the
  // file untouched.
  for (const auto& [key, value] : updates) {
    if (has_line_break_or_nul(key))
      return std::unexpected(fmt::format("key {}: holds a line break or NUL", util::quoted(key)));
    if (value && has_line_break_or_nul(*value))
      return std::unexpected(fmt::format("value of {}: holds a line break or NUL", key));
  }

  std::string text;
  // A missing file (ENOENT) starts from empty text, so the result holds only the appended block.
  if (auto bytes = util::read_file(env_path)) {
    text = std::move(*bytes);
  } else if (bytes.error() != ENOENT) {
    // Never replace a file we could not read with the few keys given here.
    return std::unexpected(fmt::format("read {}: {}", env_path.string(), std::strerror(bytes.error())));
  }

  std::string out;
  std::vector<std::string> handled;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // CR is dropped and every kept line gets "\n", so a CRLF file comes out with LF endings, and a
    // last line without a newline gains one.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = util::trim(line);
    // Blank lines and comments are copied; a commented key such as "#HOURS_MON=..." is not
    // updated, so a new line for that key is appended below.
    if (t.empty() || t.front() == '#') {
      out.append(line).push_back('\n');
      continue;
    }
    // "export " is skipped only for the lookup; a replaced line is written back without it.
    if (t.starts_with("export ")) t.remove_prefix(7);
    std::size_t eq = t.find('=');
    // A line without '=' has the key "", which matches only an empty key in updates.
    std::string key(util::trim(eq == std::string_view::npos ? std::string_view{} : t.substr(0, eq)));
    auto it = updates.find(key);
    if (it == updates.end()) {
      out.append(line).push_back('\n');
      continue;
    }
    if (std::find(handled.begin(), handled.end(), key) == handled.end()) handled.push_back(key);
    // Every line holding the key is replaced by "KEY=value", written as given with no quoting; a
    // nullopt value deletes all of them.
    if (it->second) out += fmt::format("{}={}\n", key, *it->second);
  }

  std::vector<std::pair<std::string, std::string>> added;
  // Only keys not found in the file and having a value are appended; a nullopt for an absent key
  // does nothing.
  for (const auto& [key, value] : updates)
    if (value && std::find(handled.begin(), handled.end(), key) == handled.end())
      added.emplace_back(key, *value);
  std::sort(added.begin(), added.end(),
            [](const auto& a, const auto& b) { return append_rank(a.first) < append_rank(b.first); });
  if (!added.empty()) {
    // The header line is added on each call that appends keys.
    out += "\n# Written by the player UI\n";
    for (const auto& [key, value] : added) out += fmt::format("{}={}\n", key, value);
  }
  // Goes through the same temporary file and rename as the other rewrites.
  return replace_env_file(env_path, out);
}

HoursConfigView HoursConfigView::from(const Config& config) {
  HoursConfigView view;
  // A closed day stays empty and becomes null in the JSON.
  for (std::size_t i = 0; i < view.days.size(); ++i) {
    if (const auto& h = config.hours[i])
      view.days[i] = DayHoursStr{format_hhmm(h->open), format_hhmm(h->close)};
  }
  view.mode = config.off_hours_mode;
  return view;
}

nlohmann::ordered_json HoursConfigView::to_json() const {
  nlohmann::ordered_json days = nlohmann::ordered_json::array();
  for (const auto& d : this->days) {
    if (d)
      days.push_back({{"open", d->open}, {"close", d->close}});
    else
      days.push_back(nullptr);
  }
  // Gives, for example, {"days": [{"open": "09:00", "close": "17:30"}, null, ...], "mode":
  // "black"}, with the days in the order of config.hours.
  return {{"days", std::move(days)}, {"mode", off_hours_mode_word(mode)}};
}

}  // namespace app
