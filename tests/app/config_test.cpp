/*
 * Tests how the player's ".env" settings file is loaded and written. Each load writes a template
 * if the file is missing, strips stray control bytes, and applies migrations, rewriting the file
 * through a temporary "env.tmp". It then parses KEY=VALUE lines into the process environment and
 * reads Config from them, with validation and warnings. Day-hours text parsing and formatting, the
 * hours JSON view, and write_env_values (in-place replace plus append) are tested separately. Each
 * fixture test gets a fresh folder and a trace-level log capture, and its EnvGuard names the
 * environment keys the loads can set.
 */
#include "app/config.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace fs = std::filesystem;
using app::Config;
using app::DayHours;
using app::OffHoursMode;
using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

// The obsolete update line that migration replaces with kMigratedUpdateLine, a commented-out line
// holding the default URL.
const std::string kObsoleteLine = "UPDATE_URL='https://cms.orvanteel.com/player/brivel/'";
const std::string kMigratedUpdateLine =
    "#UPDATE_URL='https://updates.orvanteel.com/tools/players/vorlinax-app/release/'";
// Appended only when the file has no PROXY_HOSTS line, commented or not; its leading newline
// separates it from the last existing line.
const std::string kProxyBlock =
    "\n# Added by 1.70 migration: first-party CMS hosts routed through the\n"
    "# local CORS-adding /_proxy so templates hitting cms.orvanteel.com/proxy.asp\n"
    "# (their own CORS shim) work without a rebuild. Edit freely.\n"
    "PROXY_HOSTS=*.orvanteel.com\n";

// A folder for ".env", a log file to read back, and an environment without the player's keys.
class ConfigTest : public ::testing::Test {
 protected:
  // Binary mode so "\r\n", NUL and other control bytes reach the file exactly as given.
  void write(std::string_view bytes) { std::ofstream(env_file, std::ios::binary) << bytes; }
  std::string file() const { return read_file(env_file); }
  std::string log() const { return log_.text(); }
  Config load() { return Config::load(dir.path()); }

  // Trace level so INFO lines such as the ".env:" path and sanitize reports are captured too.
  testing_support::LogCapture log_{spdlog::level::trace};
  TempDir dir;
  // Relies on dir being declared, and so constructed, before this member.
  fs::path env_file = dir / ".env";
  // Includes ORV_TEST_KEY, a key only the tests write, so its effect on the environment can be
  // checked.
  EnvGuard env{"BASE_URL",   "CMS_URL",           "UPDATE_URL", "PLAYLIST_CHECK_TIMEOUT",
               "PROXY_HOSTS", "PROXY_TTL_SECONDS", "QV_MODE",    "QV_AUTOSTART",
               "HOURS_MON",  "HOURS_TUE",         "HOURS_WED",  "HOURS_THU",
               "HOURS_FRI",  "HOURS_SAT",         "HOURS_SUN",  "OFF_HOURS_MODE",
               "QV_LOG_LEVEL", "SCREEN_SETTINGS", "ORV_TEST_KEY"};
};

}  // namespace

// No ".env" exists, so load writes the template; the template must pass sanitizing, migration and
// parsing without any change or warning.
TEST_F(ConfigTest, FirstStartWritesTheTemplateWhichNeedsNoRepair) {
  Config c = load();
  EXPECT_EQ(file(), app::env_template());
  // A successful rewrite leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(dir / "env.tmp"));
  EXPECT_EQ(c.env_path(), env_file);
  EXPECT_EQ(c.base_url, "https://cms.orvanteel.com/api/");
  EXPECT_EQ(c.cms_url, "https://cms.orvanteel.com/v4/");
  EXPECT_EQ(c.update_url, app::kDefaultUpdateUrl);
  // Expected hosts are the built-in list followed by the template's own wildcard entry.
  std::vector<std::string> hosts(app::kBuiltinProxyHosts.begin(), app::kBuiltinProxyHosts.end());
  hosts.push_back("*.orvanteel.com");
  EXPECT_EQ(c.proxy_hosts, hosts);
  // An empty optional means no timeout is set in the file.
  EXPECT_FALSE(c.playlist_check_timeout);
  EXPECT_FALSE(c.kiosk);
  EXPECT_TRUE(c.autostart);
  EXPECT_EQ(c.off_hours_mode, OffHoursMode::off);
  for (const auto& day : c.hours) EXPECT_FALSE(day);

  std::string text = log();
  EXPECT_NE(text.find("[INFO][vorlinax_app_lib::config] .env: " + env_file.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("config: BASE_URL=https://cms.orvanteel.com/api/\n"), std::string::npos);
  // The template must trigger no sanitize, migration or parse-failure line.
  EXPECT_EQ(text.find("sanitize"), std::string::npos);
  EXPECT_EQ(text.find("migration"), std::string::npos);
  EXPECT_EQ(text.find("parse failed"), std::string::npos);
}

TEST_F(ConfigTest, StrayControlBytesAreStripped) {
  using namespace std::string_literals;
  // Offsets in the log are byte positions in the original text. In the first case "A=12345678" is
  // 10 bytes, so NUL is at 10; "\n" is at 11, "B=456789" fills 12 to 19, and "\f" is at 20. Tab,
  // DEL, UTF-8 bytes and "\r" are kept. At most five bytes are listed, and the rest are counted as
  // "+2 more".
  struct Case {
    std::string before;
    std::string after;
    std::string logged;
  } cases[] = {
      {"A=12345678\0\nB=456789\f\nPROXY_HOSTS=x\n"s, "A=12345678\nB=456789\nPROXY_HOSTS=x\n",
       "stripped 2 stray control byte(s) (0x00@10, 0x0c@20)\n"},
      {"\x01\x02\x03\x04\x05\x06\x07PROXY_HOSTS=x\t\x7f\xc3\xa9\r\n",
       "PROXY_HOSTS=x\t\x7f\xc3\xa9\r\n",
       "stripped 7 stray control byte(s) (0x01@0, 0x02@1, 0x03@2, 0x04@3, 0x05@4 +2 more)\n"},
  };
  // The log accumulates across cases, so each search also sees earlier cases' lines; the expected
  // line is specific to its case.
  for (const auto& c : cases) {
    write(c.before);
    load();
    EXPECT_EQ(file(), c.after);
    EXPECT_NE(log().find("[INFO][vorlinax_app_lib::config] .env sanitize: " + c.logged), std::string::npos)
        << log();
  }
}

TEST_F(ConfigTest, MigrationsAppendProxyHostsOnceAndCommentOutTheObsoleteUpdateUrl) {
  // Worked cases: "A=1" has no final newline, so "\n" is added before the block; an empty file
  // gets "\n" and the block. A commented "# PROXY_HOSTS" counts as present, so nothing is added.
  // An indented obsolete line with trailing spaces is replaced whole and keeps its "\r\n". An
  // obsolete last line without a newline gets "\n" after the migrated line, then the block.
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"A=1", "A=1\n" + kProxyBlock},
      {"", "\n" + kProxyBlock},
      {"  # PROXY_HOSTS=a.example\n", "  # PROXY_HOSTS=a.example\n"},
      {"#PROXY_HOSTS=x\r\n  " + kObsoleteLine + "  \r\nB=2\r\n",
       "#PROXY_HOSTS=x\r\n" + kMigratedUpdateLine + "\r\nB=2\r\n"},
      {"A=1\r\n" + kObsoleteLine, "A=1\r\n" + kMigratedUpdateLine + "\n" + kProxyBlock},
  };
  for (const auto& c : cases) {
    write(c.before);
    Config first = load();
    EXPECT_EQ(file(), c.after) << c.before;
    // The obsolete URL is already commented out before parsing, so even the first load uses the
    // default.
    EXPECT_EQ(first.update_url, app::kDefaultUpdateUrl);
    // A second load must find nothing left to sanitize or migrate.
    load();
    EXPECT_EQ(file(), c.after) << "a second start changes nothing more";
  }
  std::string text = log();
  EXPECT_NE(text.find(".env migration: added `PROXY_HOSTS=*.orvanteel.com`\n"), std::string::npos);
  EXPECT_NE(text.find(".env migration: commented out obsolete `" + kObsoleteLine + "` line\n"),
            std::string::npos);
}

TEST_F(ConfigTest, FailedRewriteLeavesTheFileAndLoadingGoesOn) {
  // A directory at the temporary path makes creating the temporary file fail, so both the sanitize
  // rewrite and the migration fail.
  fs::create_directory(dir / "env.tmp");  // the temporary file cannot be created
  write("\x01" "BASE_URL=http://a.example/\n");
  Config c = load();
  // On failure the original bytes, including the control byte, stay in place.
  EXPECT_EQ(file(), "\x01" "BASE_URL=http://a.example/\n");
  std::string text = log();
  EXPECT_NE(text.find("[WARN][vorlinax_app_lib::config] .env sanitize: found 1 stray control byte(s) "
                      "(0x01@0) but rewrite failed: create "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(".env migration (PROXY_HOSTS): write failed: create "), std::string::npos);
  EXPECT_NE(text.find(".env parse failed: line 1: "), std::string::npos);
  EXPECT_EQ(c.base_url, app::kDefaultBaseUrl);
}

TEST_F(ConfigTest, FileWinsLaterLineWinsAndLoadingStopsAtTheFirstBadLine) {
  env.set("BASE_URL", "http://inherited.example/");
  env.set("CMS_URL", "http://inherited.example/v4/");
  write(
      "PROXY_HOSTS=x\n"
      "BASE_URL=http://first.example/\n"
      "BASE_URL=http://second.example\n"
      "ORV_TEST_KEY='loaded'\n"
      "this line is broken\n"
      "UPDATE_URL=http://never.example/\n");
  Config c = load();
  // A trailing slash is appended to the URL that lacks one.
  EXPECT_EQ(c.base_url, "http://second.example/");
  EXPECT_EQ(c.cms_url, "http://inherited.example/v4/");
  EXPECT_EQ(c.update_url, app::kDefaultUpdateUrl);
  EXPECT_STREQ(std::getenv("ORV_TEST_KEY"), "loaded");
  EXPECT_EQ(std::getenv("UPDATE_URL"), nullptr);
  EXPECT_NE(log().find("[WARN][vorlinax_app_lib::config] .env parse failed: line 5: missing '=' after "
                       "this; falling back to built-in defaults\n"),
            std::string::npos)
      << log();
}

TEST_F(ConfigTest, SettingsAreReadWithTheirRules) {
  // The largest count saturates to a duration that still fits, used below as the expected
  // "forever" value.
  const auto forever = app::saturating_seconds(UINT64_MAX);
  // Cases show the rules. The sync override has a floor of 15s (5 and 0 both give 15s) and is
  // nullopt when unset. Values are trimmed and may start with '+'. A blank value is ignored
  // silently; "30s", "-5" and 2^64 warn. A bad PROXY_TTL_SECONDS falls back to 60s without a
  // warning. Empty BASE_URL uses the default, and a slash is appended to the others, so an empty
  // UPDATE_URL becomes "/". The obsolete URL without its slash is still caught.
  struct Case {
    std::string lines;
    std::function<void(const Config&)> check;
    std::string warning;  // empty: no warning at all
  } cases[] = {
      {"PLAYLIST_CHECK_TIMEOUT=5", [](auto& c) { EXPECT_EQ(c.sync_interval_override(), 15s); }, ""},
      {"PLAYLIST_CHECK_TIMEOUT=0", [](auto& c) { EXPECT_EQ(c.sync_interval_override(), 15s); }, ""},
      {"ORV_TEST_KEY=1", [](auto& c) { EXPECT_EQ(c.sync_interval_override(), std::nullopt); }, ""},
      {"PLAYLIST_CHECK_TIMEOUT=' +30 '", [](auto& c) { EXPECT_EQ(c.playlist_check_timeout, 30u); }, ""},
      {"PLAYLIST_CHECK_TIMEOUT='   '", [](auto& c) { EXPECT_FALSE(c.playlist_check_timeout); }, ""},
      {"PLAYLIST_CHECK_TIMEOUT=30s", [](auto& c) { EXPECT_FALSE(c.playlist_check_timeout); },
       "PLAYLIST_CHECK_TIMEOUT=\"30s\" is not a number, ignoring"},
      {"PLAYLIST_CHECK_TIMEOUT=-5", [](auto& c) { EXPECT_FALSE(c.playlist_check_timeout); },
       "PLAYLIST_CHECK_TIMEOUT=\"-5\" is not a number, ignoring"},
      {"PLAYLIST_CHECK_TIMEOUT=18446744073709551616", [](auto& c) { EXPECT_FALSE(c.playlist_check_timeout); },
       "is not a number"},
      // Huge values saturate instead of wrapping into a negative, at-once timer.
      {"PLAYLIST_CHECK_TIMEOUT=18446744073709551615\nPROXY_TTL_SECONDS=18446744073709551615",
       [&](auto& c) {
         EXPECT_EQ(c.sync_interval_override(), forever);
         EXPECT_EQ(c.proxy_ttl(), forever);
         // Saturated, the duration exceeds 99 years, and adding it to now still moves forward
         // instead of overflowing.
         EXPECT_GT(forever, std::chrono::hours(24 * 365 * 99));
         EXPECT_GT(std::chrono::steady_clock::now() + forever, std::chrono::steady_clock::now());
       },
       ""},
      {"PROXY_TTL_SECONDS=abc", [](auto& c) { EXPECT_EQ(c.proxy_ttl(), 60s); }, ""},
      {"PROXY_TTL_SECONDS=+120", [](auto& c) { EXPECT_EQ(c.proxy_ttl(), 120s); }, ""},
      {"BASE_URL=", [](auto& c) { EXPECT_EQ(c.base_url, app::kDefaultBaseUrl); }, ""},
      {"CMS_URL='http://127.0.0.1:8080/v4'", [](auto& c) { EXPECT_EQ(c.cms_url, "http://127.0.0.1:8080/v4/"); }, ""},
      {"UPDATE_URL=", [](auto& c) { EXPECT_EQ(c.update_url, "/"); }, ""},
      {"UPDATE_URL=https://cms.orvanteel.com/player/brivel",
       [](auto& c) { EXPECT_EQ(c.update_url, app::kDefaultUpdateUrl); },
       "UPDATE_URL in .env is the obsolete placeholder 'cms.orvanteel.com/player/brivel/' — ignoring, "
       "using default (https://updates.orvanteel.com/tools/players/vorlinax-app/release/). Remove or "
       "update the .env line to silence this warning."},
      {"PROXY_HOSTS=a.example, ,*.nos.nl,b.example ,a.example,",
       [](auto& c) {
         // Empty items are skipped and the repeated a.example is not added again; the file's hosts
         // end the list after the earlier entries.
         ASSERT_EQ(c.proxy_hosts.size(), 9u);
         EXPECT_EQ(c.proxy_hosts[7], "a.example");
         EXPECT_EQ(c.proxy_hosts[8], "b.example");
       },
       ""},
      {"QV_MODE=' Kiosk '", [](auto& c) { EXPECT_TRUE(c.kiosk); }, ""},
      {"QV_MODE=kiosk-mode", [](auto& c) { EXPECT_FALSE(c.kiosk); }, ""},
      {"QV_MODE=1", [](auto& c) { EXPECT_FALSE(c.kiosk); }, ""},
      {"QV_AUTOSTART=FALSE", [](auto& c) { EXPECT_FALSE(c.autostart); }, ""},
      {"QV_AUTOSTART=No", [](auto& c) { EXPECT_FALSE(c.autostart); }, ""},
      {"QV_AUTOSTART=2", [](auto& c) { EXPECT_TRUE(c.autostart); }, ""},
      {"QV_AUTOSTART=", [](auto& c) { EXPECT_TRUE(c.autostart); }, ""},
      {"HOURS_MON=09:00-17:30\nHOURS_SUN=CLOSED",
       [](auto& c) {
         // Minutes since midnight, Monday at index 0: 9*60 = 540 and 17*60+30 = 1050; "CLOSED" in
         // any case leaves Sunday empty.
         EXPECT_EQ(c.hours[0], (DayHours{540, 1050}));
         EXPECT_FALSE(c.hours[6]);
       },
       ""},
      {"HOURS_TUE=09:00", [](auto& c) { EXPECT_FALSE(c.hours[1]); },
       "HOURS_TUE=\"09:00\" invalid (missing '-'); treating as closed"},
      {"OFF_HOURS_MODE=' Sleep'", [](auto& c) { EXPECT_EQ(c.off_hours_mode, OffHoursMode::sleep); }, ""},
      {"OFF_HOURS_MODE=black", [](auto& c) { EXPECT_EQ(c.off_hours_mode, OffHoursMode::black); }, ""},
      {"OFF_HOURS_MODE=Dim", [](auto& c) { EXPECT_EQ(c.off_hours_mode, OffHoursMode::off); },
       "OFF_HOURS_MODE=\"dim\" invalid; using off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // Values from a case's file enter the process environment, and Config reads unset keys from
    // there. Without this guard, an earlier case's setting such as PLAYLIST_CHECK_TIMEOUT would
    // leak into the next case.
    EnvGuard scoped{"BASE_URL",   "CMS_URL",        "UPDATE_URL", "PLAYLIST_CHECK_TIMEOUT",
                    "PROXY_HOSTS", "PROXY_TTL_SECONDS", "QV_MODE", "QV_AUTOSTART",
                    "HOURS_MON",  "HOURS_TUE",      "HOURS_SUN",  "OFF_HOURS_MODE"};
    (void)log_.take();  // this case's lines only
    // The leading empty PROXY_HOSTS line stops the migration from appending its block; a
    // PROXY_HOSTS line in the case itself wins as the later line.
    write("PROXY_HOSTS=\n" + c.lines + "\n");
    Config config = load();
    c.check(config);
    std::string text = log_.take();
    if (c.warning.empty())
      EXPECT_EQ(text.find("[WARN]"), std::string::npos) << text;
    else
      EXPECT_NE(text.find("[WARN][vorlinax_app_lib::config] "), std::string::npos) << text;
    // For an empty warning, find("") returns 0, so this check passes.
    EXPECT_NE(text.find(c.warning), std::string::npos) << text;
  }
}

// Times are minutes since midnight. Spaces and '+' are accepted; "closed" in any case, or empty
// text, means no hours. The close time must be later than the open time, so overnight ranges are
// rejected. Errors show the minute counts, for example 17:00 as 1020.
TEST(DayHoursText, ParsesTimesAndRanges) {
  struct Case {
    const char* text;
    std::expected<std::optional<DayHours>, std::string> result;
  } cases[] = {
      {"09:00-17:30", DayHours{540, 1050}},
      {" 9:00 - 17:00 ", DayHours{540, 1020}},
      {"+9:+5-10:00", DayHours{545, 600}},
      {"closed", std::nullopt},
      {"Closed", std::nullopt},
      {"", std::nullopt},
      {"09:00", std::unexpected("missing '-'")},
      {"17:00-09:00", std::unexpected("close 540 must be after open 1020")},
      {"09:00-09:00", std::unexpected("close 540 must be after open 540")},
      {"22:00-02:00", std::unexpected("close 120 must be after open 1320")},
      {"24:00-25:00", std::unexpected("out of range 24:00")},
      {"09:60-10:00", std::unexpected("out of range 09:60")},
      {"9x:00-10:00", std::unexpected("bad hour \"9x\"")},
      {"09:00-10:", std::unexpected("bad minute \"\"")},
      {"0900-1000", std::unexpected("bad time \"0900\"")},
      {"99999:00-10:00", std::unexpected("bad hour \"99999\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(app::parse_day_hours(c.text), c.result) << c.text;
}

TEST(DayHoursText, FormatReadsBack) {
  EXPECT_EQ(app::format_day_hours(std::nullopt), "closed");
  // Both parts are zero-padded to two digits: 5 minutes gives 00:05 and 1439 gives 23:59.
  EXPECT_EQ(app::format_day_hours(DayHours{5, 1439}), "00:05-23:59");
  // Round trip at the extremes: closed, the first minute and the last minutes of the day.
  for (std::optional<DayHours> h : {std::optional<DayHours>(), std::optional(DayHours{0, 1}),
                                    std::optional(DayHours{540, 1050}), std::optional(DayHours{1438, 1439})})
    EXPECT_EQ(app::parse_day_hours(app::format_day_hours(h)).value(), h);
}

// Monday comes first, a day without hours is null, times are printed as HH:MM (600 as 10:00, 1020
// as 17:00), and the mode is its lowercase word.
TEST(HoursView, JsonHasSevenDaysMondayFirstAndTheModeWord) {
  Config c;
  c.hours[0] = DayHours{540, 1050};
  c.hours[6] = DayHours{600, 1020};
  c.off_hours_mode = OffHoursMode::sleep;
  EXPECT_EQ(app::HoursConfigView::from(c).to_json().dump(),
            R"({"days":[{"open":"09:00","close":"17:30"},null,null,null,null,null,)"
            R"({"open":"10:00","close":"17:00"}],"mode":"sleep"})");
}

// CRLF lines come out as LF, and a last line without a newline gains one. HOURS_MON is replaced in
// place; the commented HOURS_TUE line is left alone, so HOURS_TUE is appended. A nullopt value
// removes every HOURS_SAT line, with or without "export". Other lines are kept verbatim. New keys
// go after one marker comment, days in Monday-first order, not the map's alphabetical order.
TEST_F(ConfigTest, WriteEnvValuesReplacesInPlaceAndAppendsTheRest) {
  write("# header\r\nHOURS_MON=08:00-12:00\r\n#HOURS_TUE=09:00-17:30\r\nexport  OFF=1\r\n"
        "export HOURS_SAT='10:00-12:00'\r\nKEEP = 'me'\r\nHOURS_SAT=x\r\nLAST=1");
  std::map<std::string, std::optional<std::string>> updates{
      {"HOURS_MON", "09:00-17:30"}, {"HOURS_TUE", "closed"}, {"HOURS_WED", "09:00-17:30"},
      {"HOURS_THU", "09:00-17:30"}, {"HOURS_FRI", "09:00-21:00"}, {"HOURS_SAT", std::nullopt},
      {"HOURS_SUN", "closed"},      {"OFF_HOURS_MODE", "black"}, {"A_OTHER", "1"}};
  ASSERT_TRUE(app::write_env_values(env_file, updates));
  const std::string expected =
      "# header\nHOURS_MON=09:00-17:30\n#HOURS_TUE=09:00-17:30\nexport  OFF=1\nKEEP = 'me'\nLAST=1\n"
      "\n# Written by the player UI\n"
      "HOURS_TUE=closed\nHOURS_WED=09:00-17:30\nHOURS_THU=09:00-17:30\nHOURS_FRI=09:00-21:00\n"
      "HOURS_SUN=closed\nOFF_HOURS_MODE=black\nA_OTHER=1\n";
  EXPECT_EQ(file(), expected);
  EXPECT_FALSE(fs::exists(dir / "env.tmp"));

  // Keys appended by the first call are now found and replaced in place, so neither the keys nor
  // the marker repeat.
  ASSERT_TRUE(app::write_env_values(env_file, updates));
  EXPECT_EQ(file(), expected) << "a second call with the same values changes nothing";
}

TEST_F(ConfigTest, WriteEnvValuesRefusesWhatWouldCorruptTheFile) {
  write("HOURS_MON=09:00-17:30\n");
  using Updates = std::map<std::string, std::optional<std::string>>;
  for (const Updates& updates :
       {Updates{{"HOURS_MON", "09:00-17:30\nBASE_URL=http://evil.example/"}},
        Updates{{"HOURS_MON", "closed\r"}},
        Updates{{"HOURS_MON", std::string("closed\0x", 8)}},
        Updates{{"BAD\nKEY", "1"}}}) {
    auto result = app::write_env_values(env_file, updates);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("holds a line break or NUL"), std::string::npos) << result.error();
  }
  // Every refused update left the file untouched.
  EXPECT_EQ(file(), "HOURS_MON=09:00-17:30\n");

  // A ".env" that exists but cannot be read is not replaced by the few keys given.
  fs::path folder_as_file = dir / "sub";
  // A directory at the ".env" path gives a file that exists but cannot be read.
  fs::create_directories(folder_as_file / ".env");
  auto result = app::write_env_values(folder_as_file / ".env", {{"HOURS_MON", "closed"}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(fs::is_directory(folder_as_file / ".env"));

  // A missing file is created with the values.
  ASSERT_TRUE(app::write_env_values(dir / "new.env", {{"OFF_HOURS_MODE", "off"}}));
  // A new file holds only the marker comment, with its leading blank line, and the values.
  EXPECT_EQ(read_file(dir / "new.env"), "\n# Written by the player UI\nOFF_HOURS_MODE=off\n");
}
