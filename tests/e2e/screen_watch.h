#pragma once
// What the day tests share: the real player (a short-settings test copy) in a private home,
// slide pages whose colours tell a capture which slide shows, and one watcher that looks at the
// screen, the processes, the log and the pages on disk about once a second.
//
// The watcher fails the day on: a black frame or the no-content screen for longer than
// blank_limit_ while blank_is_fault_() holds; a module's data request refused by the proxy; a
// file that a watched page names answering 404; the local server not answering for more than
// kServerSilence while a player runs; two player processes for longer than a
// hand-over, or none for more than 10 s; a PANIC line; one warning repeated more than a few times
// a minute; a player process or one of its web processes above kRssBoundMib resident or kFdBound
// open descriptors; a data folder above kDataBoundMib; from start_frames on, a white, foreign or
// torn frame between two slides (frame_judge.h). On a fault the captures and log lines of the last 30 s are kept in "<name>_faults/"
// in the working folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame_sampler.h"
#include "support/screen_probe.h"

namespace screen_watch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::Rgb;

inline constexpr std::string_view kFeedHost = "feed.screen-day.test";
inline constexpr Rgb kNoContentBackground{0x0b, 0x12, 0x20};  // the loading and no-content screens
inline constexpr int kFormCells = 14;

// A slide's colour; far from black, white, the player's own screens and every other slide's.
struct Look {
  std::string name;
  Rgb colour;
};

std::string rgb_css(Rgb c);

// The legacy template pattern: the page asks for its fields and says it is ready. script runs
// after that, in the page's own script. A text field holding "#n" (n below 4096) also draws n
// as a strip of kFormCells cells low on the page, which a capture reads back as its form.
std::string template_page(std::string_view style, std::string_view body, std::string_view fields,
                          std::string_view script = "");
// Shows nothing but its picture (a black page without it).
std::string picture_page();
// A page of one colour with the message's text field on it.
std::string text_page(Rgb c);
// Black until its data arrives through the player's proxy; then the colour the data names.
std::string module_page();
// A PNG of one colour; padding makes it larger without changing what it shows.
std::string picture_png(Rgb c, std::size_t padding = 0);

nlohmann::json composition(std::int64_t id, const std::string& file, const std::string& page);
nlohmann::json message(std::int64_t id, int sort, std::int64_t category, nlohmann::json comp, std::string text,
                       nlohmann::json attachments = nlohmann::json::array());
nlohmann::json attachment(std::int64_t id, const std::string& bytes, const std::string& path);
// The name GetImage serves an attachment under.
std::string image_name(std::int64_t id, const std::string& bytes, std::string_view ext);
// The name the player keeps an attachment under in the message's folder.
std::string attachment_file(std::int64_t id, const std::string& bytes, std::string_view ext);
std::string utc_text(std::chrono::system_clock::time_point t);  // "2024-01-01T00:00:00"

enum class Screen { slide, black, no_content, loading, other };

struct Capture {
  Clock::time_point at;
  Screen screen = Screen::other;
  std::string slide;           // the look's name when screen is slide
  int form = 0;                // the strip's number on a slide that has one, else 0
  GdkPixbuf* small = nullptr;  // a quarter of the screen's size, kept for the fault folder
};

struct LogLine {
  Clock::time_point read_at;
  std::string text;
};

struct Fault {
  double at_s;
  std::string text;
};

class ScreenWatch : public testing::Test {
 protected:
  explicit ScreenWatch(std::string name) : name_(std::move(name)) {}
  void SetUp() override;
  void TearDown() override;

  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  fs::path data_dir() const { return root_ / "data" / "io.orvanteel.player"; }
  fs::path log_file() const { return data_dir() / "logs" / "Orvanteel.log"; }
  fs::path slides() const { return data_dir() / "slides"; }
  std::string page_of(std::int64_t id) const;

  // Installs program as the player's program file.
  void install_program(const fs::path& program);
  // Writes the player's ".env", seeds the module's data in the proxy cache and hands the home
  // to nobody when the test runs as root.
  void prepare_home(const std::string& env_text);
  // Dates the module's data in the proxy cache `age` back from now (as a fetch then would).
  void date_feed_record(std::chrono::seconds age);
  // Starts the program file as the autostart entry does.
  void start_player();
  // Every player process: a program in the program's folder (the file on trial included).
  std::vector<pid_t> players() const;
  void kill_players();
  // The web engine's processes that a player started (the player page's and the slides'), those
  // running for at least min_age. With a min_age, one still starting (fewer than 6 threads) is
  // left out too: the engine waits for its pid then, and a kill takes the player down with it.
  std::vector<pid_t> web_processes(std::chrono::seconds min_age = std::chrono::seconds(0)) const;

  void fault(const std::string& what);
  // One look at everything; returns about a second after it began.
  void tick();
  // The faults as the failure's text, with the captures' folder; marks the home to be kept.
  void report_faults(const std::string& preface);
  std::string peaks() const;  // the highest memory, descriptors and data folder seen
  // The frames between slides (frame_judge.h), read a few rows at a time several times a second
  // from start_frames on; judge_frames judges those read since its last call, none of them when
  // the day disturbed the screen itself (excused).
  void start_frames();
  void judge_frames(bool excused);
  std::string frame_figures() const;  // samples, their rate and the changes judged
  // A fault for each of memory and descriptors, of the player and of its web processes, whose
  // medians rise quarter by quarter over the day's last two thirds at a rate that would pass
  // its bound within a week (resource_trend.h); returns the figures.
  std::string judge_trends();

  static constexpr std::size_t kRssBoundMib = 700, kFdBound = 400, kDataBoundMib = 200;

  bool seen_between(std::string_view slide, Clock::time_point from, Clock::time_point to) const;
  bool seen_since(std::string_view slide, Clock::time_point since) const;
  // The longest time the slide stayed on the screen in one showing since then.
  double longest_showing(std::string_view slide, Clock::time_point since) const;
  std::size_t log_count(std::string_view piece) const;
  bool log_has_since(std::string_view piece, Clock::time_point since) const;
  // What a bound on the screen allows on top for this machine's load: 5 s, and four times the
  // longest a look of the last 30 came late (a busy machine delays the player and the watcher
  // alike).
  std::chrono::seconds lag_allowance() const;
  Clock::duration worst_lateness() const;  // of the last 30 looks

  const std::string name_;
  Clock::time_point start_;
  fs::path root_, bin_, faults_dir_;
  bool keep_ = false, started_ = false;
  std::vector<Look> looks_;
  std::vector<std::string> extra_env_;
  // Whose pages watch_pages reads.
  std::function<std::vector<std::int64_t>()> watched_pages_ = [] { return std::vector<std::int64_t>{}; };
  // Whether a blank screen counts at this moment, and for how long it may last.
  std::function<bool()> blank_is_fault_ = [this] { return content_played_; };
  std::chrono::seconds blank_limit_{3};
  // Whether a screen that is neither a slide nor the player's own (an error page, a white or
  // half-drawn frame) counts as blank too.
  bool other_is_blank_ = false;
  std::vector<Fault> faults_;
  std::vector<std::pair<double, std::string>> timeline_;  // what the screen showed, and events
  std::vector<std::pair<Clock::time_point, std::string>> sightings_;  // slides on the screen
  std::vector<int> sighting_forms_;  // beside each sighting: the form its strip named, or 0
  std::vector<LogLine> log_;
  bool content_played_ = false;
  Screen last_screen_ = Screen::other;

 private:
  void keep_faults(const std::string& what);
  Capture capture();
  void watch_screen();
  void watch_processes();
  void watch_log();
  void watch_pages();
  void watch_server();
  void watch_resources();

  static constexpr std::size_t kRepeatsAllowed = 5;
  // A start or a hand-over to a new version leaves the port closed a few seconds.
  static constexpr std::chrono::seconds kServerSilence{45};
  std::optional<Clock::time_point> server_silent_since_;
  bool server_silence_reported_ = false;
  std::deque<Capture> ring_;
  std::size_t log_offset_ = 0;
  std::map<std::string, std::vector<std::time_t>> warnings_;
  std::set<std::string> repeated_reported_, missing_;
  std::size_t ticks_ = 0, peak_rss_mib_ = 0, peak_fds_ = 0, peak_data_mib_ = 0;
  bool bounds_reported_ = false, blank_reported_ = false, none_reported_ = false, several_reported_ = false;
  std::optional<Clock::time_point> blank_since_, none_since_, several_since_;
  int more_than_two_seen_ = 0;  // looks in a row
  std::deque<Clock::duration> lateness_;  // of the last looks
  // At each reading of the bounds: the highest resident MiB and descriptors among the player's
  // processes and among its web processes.
  struct Reading {
    double at_s;
    double player_rss_mib, player_fds, web_rss_mib, web_fds;
  };
  std::vector<Reading> readings_;
  std::unique_ptr<FrameSampler> frame_sampler_;
  std::unique_ptr<FrameJudge> frame_judge_;
  std::deque<FrameSample> frame_ring_;  // the last seconds' samples, for the fault folder
  int frame_faults_ = 0;
};

}  // namespace screen_watch
