// A screen's day, compressed into a few minutes: the real player (the short-settings test copies)
// paired with the fake CMS goes through a table of ordinary events while one watcher looks at the
// screen, the processes, the log and the pages on disk about once a second.
//
// The watcher fails the day on: a black frame or the no-content screen for more than 3 s once
// content has played; a module's data request refused by the proxy; a file that a playing
// message's page names answering 404; two player processes for longer than a hand-over, or none
// for more than 10 s; a PANIC line; one warning repeated more than a few times a minute. Each
// event also has a sign that it took effect, awaited with a bound. On a fault the captures and the
// log lines of the last 30 s are kept in "screen_day_faults/" in the working folder.
//
// Every slide has a colour of its own, so a capture tells which slide shows: the picture slide
// shows nothing but its picture (a black page without it), the module shows black until its data
// arrives through the proxy.

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_cms/fake_cms.h"
#include "server/proxy.h"
#include "support/gui.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/screen_probe.h"
#include "support/text_file.h"
#include "util/digest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Rgb;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCode = "DAY4242";
constexpr std::int64_t kCategory = 7;
constexpr std::int64_t kPicture = 601, kText = 602, kExternal = 603, kPinned = 604, kModule = 9;
constexpr std::int64_t kOldAttachment = 6101, kNewAttachment = 6102;
constexpr std::string_view kFeedHost = "feed.screen-day.test";

// The slides' colours; far from black, white, the player's own screens and each other.
struct Look {
  std::string_view name;
  Rgb colour;
};
constexpr Look kLooks[] = {{"picture", {220, 70, 40}},  {"new picture", {240, 190, 20}},
                           {"text", {40, 150, 80}},     {"module", {30, 90, 210}},
                           {"external", {160, 60, 190}}, {"pinned", {20, 190, 200}}};
constexpr Rgb kNoContentBackground{0x0b, 0x12, 0x20};  // the loading and no-content screens

std::string rgb_css(Rgb c) { return fmt::format("rgb({}, {}, {})", c.r, c.g, c.b); }
Rgb look(std::string_view name) {
  for (const auto& l : kLooks)
    if (l.name == name) return l.colour;
  return {};
}

// The legacy template pattern: the page asks for its fields and says it is ready.
std::string template_page(std::string_view style, std::string_view body, std::string_view fields) {
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>day</title>\n<style>{}</style></head>\n"
      "<body>{}<script>\n"
      "function replace_title(v) {{}}\n"
      "function replace_textfield(i, v) {{ var t = document.getElementById('text'); if (t && i === 1) t.textContent = v; }}\n"
      "function replace_image(n) {{ var p = document.getElementById('picture'); if (p && n) p.src = n; }}\n"
      "function replace_video(n, s, l) {{}}\n"
      "//{{{{FUNCTIONS_PLACEHOLDER}}}}\n"
      "(function () {{\n"
      "  if (typeof require !== 'function') return;\n"
      "  var ipc = require('electron').ipcRenderer;\n"
      "  var id = new URLSearchParams(location.search).get('id');\n"
      "  ipc.send('getfields', id, {});\n"
      "  ipc.send('ready-to-show-template', id);\n"
      "}})();\n"
      "</script></body></html>\n",
      style, body, fields);
}

const std::string kPicturePage = template_page(
    "html, body { margin: 0; height: 100%; background: #000; overflow: hidden; }\n"
    "img { position: fixed; inset: 0; width: 100%; height: 100%; object-fit: cover; }",
    "<img id=\"picture\" alt=\"\">", "[{ index: 2, label: 'Picture', type: 'image', content: 'Picture' }]");

std::string text_page(Rgb c) {
  return template_page(fmt::format("html, body {{ margin: 0; height: 100%; background: {}; }}\n"
                                   "h1 {{ margin: 0; padding: 20px; font-size: 24px; color: #fff; }}",
                                   rgb_css(c)),
                       "<h1 id=\"text\"></h1>", "[{ index: 1, label: 'Text', type: 'textarea', content: 'Text1' }]");
}

// Black until its data arrives through the player's proxy; then the colour the data names.
const std::string kModulePage = fmt::format(
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>feed</title>\n"
    "<style>html, body {{ margin: 0; height: 100%; background: #000; }}</style></head>\n"
    "<body><script>\n"
    "fetch('/_proxy/{}/colour.json').then(function (r) {{ return r.ok ? r.json() : Promise.reject(r.status); }})\n"
    "  .then(function (d) {{ document.body.style.background = d.colour; }});\n"
    "</script></body></html>\n",
    kFeedHost);

std::string external_page() {
  return fmt::format("<!DOCTYPE html><html><head><style>html, body {{ margin: 0; height: 100%; background: {}; }}"
                     "</style></head><body></body></html>",
                     rgb_css(look("external")));
}

// A PNG of one colour; padding makes it larger without changing what it shows.
std::string picture_png(Rgb c, std::size_t padding = 0) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 36);
  gdk_pixbuf_fill(pb, (guint32(c.r) << 24) | (guint32(c.g) << 16) | (guint32(c.b) << 8) | 0xff);
  const std::string pad(padding, 'x');
  gchar* buffer = nullptr;
  gsize size = 0;
  if (padding > 0)
    gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", nullptr, "tEXt::padding", pad.c_str(), nullptr);
  else
    gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", nullptr, nullptr);
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pb);
  return bytes;
}

json composition(std::int64_t id, const std::string& file, const std::string& page) {
  return {{"Id", id}, {"Name", file}, {"FileName", file}, {"Hash", util::md5_hex(page)}};
}

json message(std::int64_t id, int sort, json comp, std::string text, json attachments = json::array()) {
  return {{"Id", id},
          {"Name", fmt::format("message {}", id)},
          {"Text", std::move(text)},
          {"Duration", 3},
          {"SortOrder", sort},
          {"IsPublished", true},
          {"MessageContentType", "Html"},
          {"Composition", std::move(comp)},
          {"Attachments", std::move(attachments)},
          {"MessageCategory", {{"Id", kCategory}, {"Name", "Day"}}}};
}

json attachment(std::int64_t id, const std::string& bytes, const std::string& path) {
  return {{"Id", id}, {"Name", "Picture"}, {"Hash", util::md5_hex(bytes)}, {"Path", path}};
}

std::string image_name(std::int64_t id, const std::string& bytes, std::string_view ext) {
  return fmt::format("{}-{}.{}", id, util::md5_hex(bytes), ext);
}

std::string utc_text(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// What a capture shows.
enum class Screen { slide, black, no_content, loading, other };

struct Capture {
  Clock::time_point at;
  Screen screen = Screen::other;
  std::string slide;  // the look's name when screen is slide
  GdkPixbuf* small = nullptr;  // a quarter of the screen's size, kept for the fault folder
};

// One log line and when the watcher read it.
struct LogLine {
  Clock::time_point read_at;
  std::string text;
};

struct Fault {
  double at_s;
  std::string text;
};

class ScreenDay : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::gui_init();
    start_ = Clock::now();
    // Players restarted by an old one are orphans: reaped here, so an ended one never counts.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    root_ = make_folder();
    bin_ = root_ / "home" / "bin";
    fs::create_directories(bin_);
    for (const char* d : {"data/io.orvanteel.player", "config", "run", "cache", "releases"})
      fs::create_directories(root_ / d);
    fs::copy_file(ORV_OLD_PLAYER, bin_ / "orvanteel");
    fs::permissions(bin_ / "orvanteel", fs::perms(0755));
    faults_dir_ = fs::current_path() / "screen_day_faults";
    fs::remove_all(faults_dir_);
  }

  void TearDown() override {
    for (pid_t p : players()) ::kill(p, SIGKILL);
    testing_support::eventually([&] { return players().empty(); }, 10s);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (auto& c : ring_) g_object_unref(c.small);
    if (!keep_) fs::remove_all(root_);
  }

  static fs::path make_folder() {
    std::string pattern = (fs::temp_directory_path() / "orv-screen-day-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    ::chmod(pattern.c_str(), 0755);
    return pattern;
  }

  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  fs::path data_dir() const { return root_ / "data" / "io.orvanteel.player"; }
  fs::path log_file() const { return data_dir() / "logs" / "Orvanteel.log"; }
  fs::path slides() const { return data_dir() / "slides"; }

  // ---- the scenario --------------------------------------------------------------------------

  fake_cms::Scenario scenario() {
    fake_cms::Scenario s;
    s.codes = {std::string(kCode)};
    s.enable_after_polls = 1;
    // The restart expression matches every 10 s; a process restarts on it once it has run 60 s.
    // The copy that paired started before the record existed and keeps the default, so the
    // scheduled restarts begin with the updated program.
    s.channel = "stable";
    s.new_player = {{"Name", "Day screen"},      {"CustomerId", 1},          {"RestartCron", "0/10 * * * * *"},
                    {"PlaylistCheckTimeout", 1}, {"EnableLogs", false},      {"EnableUpdates", true}};
    s.playlist = {{"Id", 1},
                  {"Name", "Day"},
                  {"ModifiedOn", "2024-01-01T00:00:00"},
                  {"PlaylistItems",
                   {{{"Id", 1},
                     {"SortOrder", 1},
                     {"MessageCategory", {{"Id", kCategory}, {"Name", "Day"}, {"PlayAllMessages", true}, {"SortOrder", 1}}}},
                    {{"Id", 2},
                     {"SortOrder", 2},
                     {"Module",
                      {{"Id", kModule},
                       {"Name", "Feed"},
                       {"Filename", "feed.html"},
                       {"Hash", util::md5_hex(kModulePage)},
                       {"DataUrl", fmt::format("https://{}/colour.json", kFeedHost)}}}}}},
                  {"CustomerPlayer",
                   {{"Id", 1},
                    {"Name", "Day customer"},
                    {"MessageCategories", {{{"Id", kCategory}, {"Name", "Day"}, {"PlayAllMessages", true}}}},
                    {"PublishCategories", json::array()},
                    {"PubFrequency", 0},
                    {"ModuleDuration", 6}}}};
    s.files["html-template/picture.html"] = kPicturePage;
    s.files["html-template/text.html"] = text_page(look("text"));
    s.files["html-template/pinned.html"] = text_page(look("pinned"));
    s.files["html-template/external.html"] = text_page(look("external"));
    s.files["html-module/feed.html"] = kModulePage;
    s.files["libs/materials.json"] = "[]";
    s.files["libs/fonts.json"] = "[]";
    s.images[image_name(kOldAttachment, old_png_, "png")] = old_png_;
    s.images[image_name(kNewAttachment, new_png_, "png")] = new_png_;
    s.images[image_name(kNewAttachment, new_png_, "PNG")] = new_png_;
    s.category_messages[std::to_string(kCategory)] =
        json::array({picture_message("uploads/day/sunset.png", kOldAttachment, old_png_), text_message("Good morning"),
                     message(kExternal, 3, composition(43, "external.html", text_page(look("external"))),
                             fmt::format("<data><url>{}</url><rendermode>webview</rendermode></data>",
                                         external_.url("/external.html")))});
    return s;
  }

  json picture_message(const std::string& path, std::int64_t id, const std::string& bytes) const {
    return message(kPicture, 1, composition(41, "picture.html", kPicturePage), "<data><title>Picture</title></data>",
                   json::array({attachment(id, bytes, path)}));
  }
  json text_message(const std::string& text) const {
    return message(kText, 2, composition(42, "text.html", text_page(look("text"))),
                   fmt::format("<data><title>Text</title><Text1>{}</Text1></data>", text));
  }

  // The module's data, as the proxy's cache holds it: the feed's host is made up, so the answer
  // comes from the cache, but only once the proxy lets the host in.
  void seed_feed_answer() {
    const std::string url = server::proxy_upstream_url(kFeedHost, "colour.json", "");
    const fs::path dir = server::proxy_cache_dir(slides());
    fs::create_directories(dir);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::ofstream(dir / (server::proxy_cache_key(url) + ".bin")) << json{{"colour", rgb_css(look("module"))}}.dump();
    std::ofstream(dir / (server::proxy_cache_key(url) + ".json"))
        << *server::write_cache_meta({"application/json", 200, static_cast<std::uint64_t>(now.count())});
  }

  // ---- the player ----------------------------------------------------------------------------

  bool as_nobody() const { return ::geteuid() == 0; }

  void start_player() {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + (root_ / "home").string(),
                                    "LANG=C.UTF-8",
                                    "TZ=UTC",
                                    "XDG_DATA_HOME=" + (root_ / "data").string(),
                                    "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                    "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                    "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                    std::string("DISPLAY=") + std::getenv("DISPLAY"),
                                    "XAUTHORITY=" + (root_ / "Xauthority").string(),
                                    "GDK_BACKEND=x11",
                                    "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                    "NO_AT_BRIDGE=1"};
    testing_support::SpawnOptions options{.env = env, .output = root_ / "player.out"};
    const std::string program = (bin_ / "orvanteel").string();
    if (as_nobody())
      options.program = "/usr/bin/setpriv",
      options.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program};
    else
      options.program = program, options.argv = {program};
    pid_t pid = 0;
    ASSERT_EQ(testing_support::spawn(options, pid), 0);
  }

  // Every player process: a program in the program's folder (the file on trial included).
  std::vector<pid_t> players() const {
    std::vector<pid_t> out;
    const std::string prefix = bin_.string() + "/";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::error_code link_ec;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);  // none for a zombie
      if (!link_ec && exe.string().starts_with(prefix)) out.push_back(std::stoi(name));
    }
    return out;
  }

  // ---- the watcher ---------------------------------------------------------------------------

  void fault(const std::string& what) {
    faults_.push_back({seconds(), what});
    ADD_FAILURE() << fmt::format("at {:.0f} s: {}", seconds(), what);
    keep_faults(what);
  }

  // The last 30 s of captures and log lines, in a folder of their own.
  void keep_faults(const std::string& what) {
    if (faults_.size() > 8) return;
    const fs::path dir = faults_dir_ / fmt::format("{:02}", faults_.size());
    fs::create_directories(dir);
    std::ofstream(dir / "fault.txt") << fmt::format("at {:.1f} s: {}\n", seconds(), what);
    const auto since = Clock::now() - 30s;
    for (const auto& c : ring_)
      if (c.at >= since)
        gdk_pixbuf_save(c.small,
                        (dir / fmt::format("capture-{:06.1f}s.png",
                                           std::chrono::duration<double>(c.at - start_).count()))
                            .c_str(),
                        "png", nullptr, nullptr);
    std::ofstream log(dir / "log-last-30s.txt");
    for (const auto& l : log_)
      if (l.read_at >= since) log << l.text << '\n';
    std::cerr << "screen day: fault kept in " << dir.string() << "\n";
  }

  Capture capture() {
    Capture c{.at = Clock::now()};
    GdkWindow* root = gdk_get_default_root_window();
    const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    GdkPixbuf* full = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    if (!full) return c;
    const int stride = gdk_pixbuf_get_rowstride(full), channels = gdk_pixbuf_get_n_channels(full);
    const guchar* px = gdk_pixbuf_get_pixels(full);
    auto at = [&](int x, int y) {
      const guchar* p = px + y * stride + x * channels;
      return Rgb{p[0], p[1], p[2]};
    };
    // A grid of points, away from the edges where the player's pills sit.
    std::map<std::string, int> votes;
    int black = 0, backdrop = 0, points = 0;
    for (int gy = 1; gy < 18; ++gy)
      for (int gx = 1; gx < 32; ++gx) {
        const Rgb p = at(gx * w / 32, gy * h / 18);
        ++points;
        if (testing_support::near(p, {0, 0, 0}, 12)) ++black;
        if (testing_support::near(p, kNoContentBackground, 6)) ++backdrop;
        for (const auto& l : kLooks)
          if (testing_support::near(p, l.colour, 10)) ++votes[std::string(l.name)];
      }
    const auto best = std::max_element(votes.begin(), votes.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (black * 10 >= points * 9) {
      c.screen = Screen::black;
    } else if (backdrop * 10 >= points * 8) {
      // The loading card has a blue name and bar in its middle; the no-content card has none.
      bool blue = false;
      for (int y = h / 2 - 150; y < h / 2 + 150 && !blue; y += 2)
        for (int x = w / 2 - 300; x < w / 2 + 300 && !blue; x += 2) {
          const Rgb p = at(x, y);
          blue = p.b > 200 && p.r < 120;
        }
      c.screen = blue ? Screen::loading : Screen::no_content;
    } else if (best != votes.end() && best->second * 10 >= points * 6) {
      c.screen = Screen::slide;
      c.slide = best->first;
    }
    c.small = gdk_pixbuf_scale_simple(full, w / 4, h / 4, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    return c;
  }

  static const char* screen_name(const Capture& c) {
    switch (c.screen) {
      case Screen::slide: return c.slide.c_str();
      case Screen::black: return "black";
      case Screen::no_content: return "no content";
      case Screen::loading: return "loading";
      case Screen::other: return "other";
    }
    return "?";
  }

  void watch_screen() {
    Capture c = capture();
    if (c.screen == Screen::slide) sightings_.emplace_back(c.at, c.slide);
    if (timeline_.empty() || timeline_.back().second != screen_name(c))
      timeline_.emplace_back(seconds(), screen_name(c));
    const bool blank = c.screen == Screen::black || c.screen == Screen::no_content;
    if (!content_played_ && c.screen == Screen::slide) content_played_ = true;
    if (content_played_ && blank) {
      if (!blank_since_) blank_since_ = c.at;
      if (!blank_reported_ && c.at - *blank_since_ > 3s) {
        blank_reported_ = true;
        fault(fmt::format("the screen has shown {} since {:.1f} s while content is on disk", screen_name(c),
                          std::chrono::duration<double>(*blank_since_ - start_).count()));
      }
    } else {
      blank_since_.reset();
      blank_reported_ = false;
    }
    if (c.small) ring_.push_back(c);
    while (!ring_.empty() && ring_.front().at < c.at - 31s) {
      g_object_unref(ring_.front().small);
      ring_.pop_front();
    }
  }

  void watch_processes() {
    const auto now = Clock::now();
    const std::size_t n = players().size();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (n == 0 && started_) {
      if (!none_since_) none_since_ = now;
      if (!none_reported_ && now - *none_since_ > 10s) {
        none_reported_ = true;
        fault("no player process for more than 10 s");
      }
    } else {
      none_since_.reset();
      none_reported_ = false;
    }
    // Two run side by side only while one hands over to the other (at most 30 s).
    if (n > 1) {
      if (!several_since_) several_since_ = now;
      if (!several_reported_ && (n > 2 || now - *several_since_ > 35s)) {
        several_reported_ = true;
        fault(fmt::format("{} player processes at once for {:.0f} s", n,
                          std::chrono::duration<double>(now - *several_since_).count()));
      }
    } else {
      several_since_.reset();
      several_reported_ = false;
    }
  }

  // New log lines: PANIC, refused module data and warnings that repeat.
  void watch_log() {
    std::ifstream in(log_file(), std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    if (size < log_offset_) log_offset_ = 0;  // rotated
    in.seekg(static_cast<std::streamoff>(log_offset_));
    std::string chunk(size - log_offset_, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto end = chunk.rfind('\n');
    if (end == std::string::npos) return;
    log_offset_ += end + 1;
    const auto now = Clock::now();
    static const std::regex kStamp(R"(^\[(\d{4})-(\d\d)-(\d\d)\]\[(\d\d):(\d\d):(\d\d)\]\[(\w+)\]\[[^\]]*\] (.*)$)");
    std::size_t from = 0;
    for (auto nl = chunk.find('\n'); nl != std::string::npos && nl <= end; from = nl + 1, nl = chunk.find('\n', from)) {
      std::string line = chunk.substr(from, nl - from);
      log_.push_back({now, line});
      if (line.find(" PANIC (pid=") != std::string::npos) fault("PANIC: " + line);
      if (line.find("/_proxy: host '") != std::string::npos && line.find("not allowlisted") != std::string::npos)
        fault("a module's data request was refused: " + line);
      std::smatch m;
      if (!std::regex_match(line, m, kStamp) || m[7] != "WARN") continue;
      std::tm tm{};
      tm.tm_year = std::stoi(m[1]) - 1900, tm.tm_mon = std::stoi(m[2]) - 1, tm.tm_mday = std::stoi(m[3]);
      tm.tm_hour = std::stoi(m[4]), tm.tm_min = std::stoi(m[5]), tm.tm_sec = std::stoi(m[6]);
      const std::time_t when = timegm(&tm);
      // The same warning with other numbers in it (a pid, a count) is the same warning.
      const std::string key = std::regex_replace(std::string(m[8]), std::regex(R"(\d+)"), "#");
      auto& times = warnings_[key];
      times.push_back(when);
      std::erase_if(times, [&](std::time_t t) { return t <= when - 60; });
      if (times.size() > kRepeatsAllowed && repeated_reported_.insert(key).second)
        fault(fmt::format("a warning repeated {} times within a minute: {}", times.size(), line));
    }
  }

  // Every file that the page on disk of a playing message names answers from the local server.
  void watch_pages() {
    static const std::regex kNamed(R"(replace_(?:image|video)\('([^']+)'|(?:src|href)="([^"#?:]+)\")");
    for (std::int64_t id : playing_) {
      const fs::path page = slides() / std::to_string(id) / fmt::format("{}.html", id);
      const std::string text = testing_support::read_file(page);
      for (std::sregex_iterator it(text.begin(), text.end(), kNamed), done; it != done; ++it) {
        const std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
        if (name.empty() || name.starts_with('/')) continue;
        unsigned status = 0;
        try {
          status = testing_support::http_get(9443, fmt::format("/{}/{}", id, name)).status;
        } catch (const std::exception&) {
          continue;  // no server this moment (a restart): nothing is named wrongly for that
        }
        if (status == 404 && missing_.insert(fmt::format("{}/{}", id, name)).second)
          fault(fmt::format("{} names {}, which answers 404", page.filename().string(), name));
      }
    }
  }

  void tick() {
    const auto next = Clock::now() + 1s;
    watch_screen();
    watch_processes();
    watch_log();
    watch_pages();
    std::this_thread::sleep_until(next);
  }

  // ---- what the events wait for --------------------------------------------------------------

  bool seen_between(std::string_view slide, Clock::time_point from, Clock::time_point to) const {
    return std::any_of(sightings_.begin(), sightings_.end(),
                       [&](const auto& s) { return s.second == slide && s.first >= from && s.first <= to; });
  }
  // The longest time the slide stayed on the screen in one showing since then.
  double longest_showing(std::string_view slide, Clock::time_point since) const {
    double longest = 0;
    Clock::time_point began{}, last{};
    bool showing = false;
    for (const auto& [at, seen] : sightings_) {
      if (at < since) continue;
      if (seen != slide) {
        showing = false;
      } else {
        if (!showing || at - last > 1500ms) began = at;  // a capture went by without it
        showing = true;
        last = at;
        longest = std::max(longest, std::chrono::duration<double>(at - began).count());
      }
    }
    return longest;
  }
  bool seen_since(std::string_view slide, Clock::time_point since) const {
    return seen_between(slide, since, Clock::time_point::max());
  }
  std::size_t log_count(std::string_view piece) const {
    return static_cast<std::size_t>(std::count_if(
        log_.begin(), log_.end(), [&](const LogLine& l) { return l.text.find(piece) != std::string::npos; }));
  }
  bool log_has_since(std::string_view piece, Clock::time_point since) const {
    return std::any_of(log_.begin(), log_.end(), [&](const LogLine& l) {
      return l.read_at >= since && l.text.find(piece) != std::string::npos;
    });
  }
  std::string page_of(std::int64_t id) const {
    return testing_support::read_file(slides() / std::to_string(id) / fmt::format("{}.html", id));
  }

  struct Event {
    std::string_view name;
    std::function<void()> act;
    std::function<bool()> took_effect;
    std::chrono::seconds bound;
    std::function<std::string()> also = {};  // once it took effect: what went wrong on the way, if anything
  };

  // Runs the event and watches until it took effect, or records that it did not.
  void run(const Event& e) {
    stage_start_ = Clock::now();
    timeline_.emplace_back(seconds(), fmt::format("== {}", e.name));
    std::cerr << fmt::format("screen day: {:.0f} s: {}\n", seconds(), e.name);
    e.act();
    while (!e.took_effect()) {
      if (Clock::now() - stage_start_ > e.bound) {
        fault(fmt::format("{}: did not take effect within {} s", e.name, e.bound.count()));
        return;
      }
      tick();
    }
    if (e.also)
      if (const std::string wrong = e.also(); !wrong.empty()) fault(fmt::format("{}: {}", e.name, wrong));
    std::cerr << fmt::format("screen day: {:.0f} s: {}: done\n", seconds(), e.name);
  }

  void publish_release() {
    const fs::path dir = root_ / "releases";
    fs::copy_file(ORV_NEW_PLAYER, dir / "orvanteel-1.78.9", fs::copy_options::overwrite_existing);
    const std::string keys = ORV_SOURCE_DIR "/tests/keys/";
    const std::string command = fmt::format("'{}' sign '{}test_secret.pem' '{}test_key_id.bin' '{}' --version 1.78.9",
                                            ORV_SIGN, keys, keys, (dir / "orvanteel-1.78.9").string());
    std::string signature;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, out)) signature += buffer;
      ::pclose(out);
    }
    std::erase(signature, '\n');
    ASSERT_FALSE(signature.empty()) << command;
    std::ofstream(dir / "latest.json.part")
        << json{{"version", "1.78.9"},
                {"notes", ""},
                {"pub_date", "2026-12-14T00:00:00Z"},
                {"url", updates_.root_url() + "updates/orvanteel-1.78.9"},
                {"signature", signature}}
               .dump();
    fs::rename(dir / "latest.json.part", dir / "latest.json");
  }

  static constexpr std::size_t kRepeatsAllowed = 5;

  Clock::time_point start_;
  fs::path root_, bin_, faults_dir_;
  bool keep_ = false, started_ = false;
  std::string old_png_ = picture_png(look("picture")), new_png_ = picture_png(look("new picture"), 4u << 20);
  testing_support::PageServer external_;
  fake_cms::FakeCms updates_;  // the update host: another server than the CMS
  std::vector<std::int64_t> playing_;
  std::vector<Fault> faults_;
  std::vector<std::pair<double, std::string>> timeline_;
  std::deque<Capture> ring_;
  std::vector<LogLine> log_;
  std::size_t log_offset_ = 0;
  std::map<std::string, std::vector<std::time_t>> warnings_;
  std::set<std::string> repeated_reported_, missing_;
  std::vector<std::pair<Clock::time_point, std::string>> sightings_;  // slides on the screen
  Clock::time_point stage_start_;
  bool content_played_ = false, blank_reported_ = false, none_reported_ = false, several_reported_ = false;
  std::optional<Clock::time_point> blank_since_, none_since_, several_since_;
};

TEST_F(ScreenDay, AScreenGoesThroughACompressedDayWithoutAFault) {
  external_.page("/external.html", external_page());
  fake_cms::FakeCms cms(scenario());
  ASSERT_TRUE(cms.start());
  const int cms_port = cms.port();
  updates_.serve_releases(root_ / "releases");
  ASSERT_TRUE(updates_.start());
  // The update host offers the running version until the update event.
  std::ofstream(root_ / "releases" / "latest.json")
      << json{{"version", "1.78.8"}, {"notes", ""}, {"pub_date", "2026-12-13T00:00:00Z"},
              {"url", updates_.root_url() + "updates/none"}, {"signature", "none"}}
             .dump();
  std::ofstream(data_dir() / ".env") << fmt::format(
      "BASE_URL={0}\nCMS_URL={0}\nUPDATE_URL={1}updates/\nQV_AUTOSTART=false\nPLAYLIST_CHECK_TIMEOUT=15\nPROXY_TTL_SECONDS=86400\n", cms.root_url(),
      updates_.root_url());
  seed_feed_answer();
  if (const char* xauth = std::getenv("XAUTHORITY"); xauth && fs::exists(xauth))
    fs::copy_file(xauth, root_ / "Xauthority");
  if (as_nobody()) {
    ASSERT_EQ(std::system(fmt::format("chown -R 65534:65534 '{}'", root_.string()).c_str()), 0);
  }
  ::chmod((root_ / "run").c_str(), 0700);

  const std::string new_picture = fmt::format("{}-{}.png", kNewAttachment, util::md5_hex(new_png_).substr(0, 8));
  const std::string renamed_picture = fmt::format("{}-{}.PNG", kNewAttachment, util::md5_hex(new_png_).substr(0, 8));
  int version_starts = 0;  // "=== Orvanteel 1.78.9 starting" lines when an event began
  Clock::time_point cms_back;
  std::optional<Clock::time_point> new_since, restarted, download_began, download_ended;
  std::chrono::system_clock::time_point pin_ends;

  const std::vector<Event> day = {
      {"first pairing: a template, a module and an outside page play",
       [&] {
         start_player();
         started_ = true;
         playing_ = {kPicture, kText};
       },
       [&] {
         return seen_since("picture", start_) && seen_since("text", start_) && seen_since("module", start_) &&
                seen_since("external", start_);
       },
       150s},
      {"a message's text is edited",
       [&] { cms.put_message(text_message("Good evening"), utc_text(std::chrono::system_clock::now())); },
       [&] { return page_of(kText).find("Good evening") != std::string::npos && seen_since("text", stage_start_); },
       60s},
      {"the only picture of a slide is replaced by a larger file, served slowly",
       [&] {
         // 4 MiB at 160 KiB/s: about 25 s, while the slide plays its old page.
         cms.on("/api/GetFile/GetImage", {.content_type = "image/png",
                                          .trickle_piece = 16 * 1024,
                                          .trickle_interval = 100ms,
                                          .times = 1});
         cms.put_message(picture_message("uploads/day/noon.png", kNewAttachment, new_png_),
                         utc_text(std::chrono::system_clock::now()));
       },
       [&] {
         const auto images = cms.requests_to("/api/GetFile/GetImage");
         if (!download_began && std::any_of(images.begin(), images.end(), [](const auto& r) {
               return r.param("ImageName").value_or("").starts_with(std::to_string(kNewAttachment));
             }))
           download_began = Clock::now();
         if (!download_ended && fs::exists(slides() / std::to_string(kPicture) / new_picture))
           download_ended = Clock::now();
         return page_of(kPicture).find(new_picture) != std::string::npos && seen_since("new picture", stage_start_);
       },
       90s,
       [&] {
         // A rotation takes about 17 s; the download about 25 s.
         if (!download_began || !download_ended) return std::string("the download was not seen");
         if (!seen_between("picture", *download_began, *download_ended))
           return fmt::format("the slide was off the screen for the whole download ({:.0f} s)",
                              std::chrono::duration<double>(*download_ended - *download_began).count());
         return std::string();
       }},
      {"a message is deleted",
       [&] {
         cms.delete_message(kText);
         cms.move_playlist_date(utc_text(std::chrono::system_clock::now()));
         playing_ = {kPicture};
       },
       [&] { return !fs::exists(slides() / std::to_string(kText)); },
       60s},
      {"a pinned message's window opens and closes",
       [&] {
         const auto now = std::chrono::system_clock::now();
         pin_ends = now + 35s;
         json pin = message(kPinned, 1, composition(44, "pinned.html", text_page(look("pinned"))),
                            "<data><title>Pinned</title><Text1>Now</Text1></data>");
         pin["IsPinned"] = true;
         pin["StartOn"] = utc_text(now + 20s) + "Z";
         pin["EndOn"] = utc_text(pin_ends) + "Z";
         cms.edit([&](fake_cms::Scenario& s) { s.pinned = json::array({pin}); });
         playing_ = {kPicture, kPinned};
       },
       [&] {
         return seen_since("pinned", stage_start_) && std::chrono::system_clock::now() > pin_ends + 3s &&
                seen_since("new picture", Clock::now() - 2s);
       },
       100s},
      {"a Path-only change",
       [&] {
         cms.edit([](fake_cms::Scenario& s) { s.pinned = json::array(); });
         playing_ = {kPicture};
         cms.put_message(picture_message("uploads/day/Noon light.PNG", kNewAttachment, new_png_),
                         utc_text(std::chrono::system_clock::now()));
       },
       [&] {
         return page_of(kPicture).find(renamed_picture) != std::string::npos && seen_since("new picture", stage_start_);
       },
       60s},
      {"a signed update to the next version and its trial",
       [&] {
         ASSERT_NO_FATAL_FAILURE(publish_release());
       },
       [&] {
         // What holds whichever way the release waits for its proof: the new version runs, one
         // player, reported to the CMS, and its trial's 15 s have passed.
         const auto reports = cms.reports(std::string(kCode));
         const bool reported = std::any_of(reports.begin(), reports.end(), [](const auto& r) {
           auto it = r.find("playerVersion");
           return it != r.end() && it->second.starts_with("1.78.9");
         });
         if (!log_has_since("=== Orvanteel 1.78.9 starting", stage_start_)) return false;
         if (!new_since) new_since = Clock::now();
         return reported && players().size() == 1 && Clock::now() - *new_since > 20s;
       },
       120s},
      {"the CMS is down for a minute; the scheduled restart comes in it",
       [&] {
         version_starts = static_cast<int>(log_count("=== Orvanteel 1.78.9 starting"));
         cms.stop();
       },
       [&] {
         if (Clock::now() - stage_start_ < 60s) return false;
         if (cms_back == Clock::time_point{}) {
           EXPECT_TRUE(cms.start(cms_port)) << "the fake CMS could not listen again on its port";
           cms_back = Clock::now();
         }
         return log_count("=== Orvanteel 1.78.9 starting") > static_cast<std::size_t>(version_starts);
       },
       120s},
      {"a scheduled restart with the CMS back and the playlist unchanged",
       [&] { version_starts = static_cast<int>(log_count("=== Orvanteel 1.78.9 starting")); },
       [&] {
         if (!restarted && log_count("=== Orvanteel 1.78.9 starting") > static_cast<std::size_t>(version_starts))
           restarted = Clock::now();
         return restarted && seen_since("module", *restarted) && seen_since("new picture", *restarted) &&
                seen_since("external", *restarted);
       },
       150s,
       [&] {
         // The CMS's module duration (6 s) holds after a restart too, not the 30 s default.
         const double module = longest_showing("module", *restarted);
         return module > 15 ? fmt::format("the module stayed on the screen {:.0f} s at a time", module) : std::string();
       }},
  };
  for (const Event& e : day) {
    run(e);
    if (HasFatalFailure()) break;
  }

  std::string timeline;
  for (const auto& [at, what] : timeline_) timeline += fmt::format("  {:6.1f} s  {}\n", at, what);
  std::cerr << "screen day: what the screen showed:\n" << timeline;
  if (!faults_.empty()) {
    keep_ = true;
    std::string list;
    for (const auto& f : faults_) list += fmt::format("  {:6.1f} s  {}\n", f.at_s, f.text);
    ADD_FAILURE() << faults_.size() << " fault(s) in the day:\n"
                  << list << "captures and log: " << faults_dir_.string() << "\nplayer folder kept: " << root_.string();
  }
}

}  // namespace
