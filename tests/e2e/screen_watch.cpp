/*
 * Runs an end-to-end check of a display player. It builds the HTML pages and PNG pictures the
 * player is given and seeds a temporary home with them. It then starts the installed program, as
 * uid 65534 under setpriv when the test runs as root. tick() then runs the watchers once a second
 * in a fixed order: screen, processes, log, pages, server, resources. They share ticks_, the
 * lateness record, the capture ring and the fault list, and each trouble goes through fault(),
 * which fails the test and keeps the last 30 s of captures and log lines. Frame samples are judged
 * apart in judge_frames(). SetUp must come before prepare_home and start_player, and TearDown
 * kills what is left and keeps the folder only once report_faults has found faults.
 */
#include "screen_watch.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "resource_trend.h"
#include "server/proxy.h"
#include "support/eventually.h"
#include "support/gui.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/text_file.h"
#include "util/digest.h"

namespace screen_watch {

using namespace std::chrono_literals;
using nlohmann::json;

// The text that pages paint and the feed answers with, so that a look's colour reaches the screen
// in the same form everywhere it is used.
std::string rgb_css(Rgb c) { return fmt::format("rgb({}, {}, {})", c.r, c.g, c.b); }

// In the page text every literal JS brace is doubled for fmt. The placeholder line's four braces
// come out as two. The IIFE does nothing outside a renderer that has require; inside one it sends
// getfields and ready-to-show-template with the id from the query string. Only text field 1
// reaches #text and the form strip. Cells 0 and kFormCells-1 are white, and inner cell c takes bit
// (kFormCells-2-c) of n. Cell 1 therefore holds the highest bit and cell kFormCells-2 holds bit 0,
// the order read_form decodes in.
std::string template_page(std::string_view style, std::string_view body, std::string_view fields,
                          std::string_view script) {
  // Argument order follows the placeholders: style, body, the loop bound, the last end cell, the
  // shift base, the fields list, then the extra script.
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>day</title>\n<style>{}</style></head>\n"
      "<body>{}<script>\n"
      "function replace_title(v) {{}}\n"
      "function replace_textfield(i, v) {{ var t = document.getElementById('text'); if (t && i === 1) t.textContent = v; if (i === 1) mark_form(v); }}\n"
      // "#n" in the text: a strip of cells low on the page, white at both ends, n's bits between
      // (white a one), so that a look tells which form of which message shows.
      "function mark_form(v) {{\n"
      "  var m = /#(\\d+)/.exec(v); if (!m) return;\n"
      "  var strip = document.createElement('div');\n"
      "  strip.style.cssText = 'position:fixed;left:20%;width:60%;top:89.8%;height:4%;display:flex;z-index:99';\n"
      "  for (var c = 0; c < {}; ++c) {{\n"
      "    var on = c === 0 || c === {} || ((+m[1] >> ({} - c)) & 1);\n"
      "    var cell = document.createElement('div');\n"
      "    cell.style.cssText = 'flex:1;background:' + (on ? '#fff' : '#000');\n"
      "    strip.appendChild(cell);\n"
      "  }}\n"
      "  (document.body || document.documentElement).appendChild(strip);\n"
      "}}\n"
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
      "{}\n"
      "</script></body></html>\n",
      style, body, kFormCells, kFormCells - 1, kFormCells - 2, fields, script);
}

// The picture covers the whole window (object-fit cover), so the grid that capture() samples sees
// the picture's colour rather than the black background.
std::string picture_page() {
  return template_page(
      "html, body { margin: 0; height: 100%; background: #000; overflow: hidden; }\n"
      "img { position: fixed; inset: 0; width: 100%; height: 100%; object-fit: cover; }",
      "<img id=\"picture\" alt=\"\">", "[{ index: 2, label: 'Picture', type: 'image', content: 'Picture' }]");
}

// The look's colour fills the page and the white text sits at the top left, small enough that the
// sample grid mostly sees the background.
std::string text_page(Rgb c) {
  return template_page(fmt::format("html, body {{ margin: 0; height: 100%; background: {}; }}\n"
                                   "h1 {{ margin: 0; padding: 20px; font-size: 24px; color: #fff; }}",
                                   rgb_css(c)),
                       "<h1 id=\"text\"></h1>", "[{ index: 1, label: 'Text', type: 'textarea', content: 'Text1' }]");
}

// The background changes only when the proxy returns the cached colour.json that prepare_home
// seeds. If the answer is not ok the promise rejects and the page stays black.
std::string module_page() {
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>feed</title>\n"
      "<style>html, body {{ margin: 0; height: 100%; background: #000; }}</style></head>\n"
      "<body><script>\n"
      "fetch('/_proxy/{}/colour.json').then(function (r) {{ return r.ok ? r.json() : Promise.reject(r.status); }})\n"
      "  .then(function (d) {{ document.body.style.background = d.colour; }});\n"
      "</script></body></html>\n",
      kFeedHost);
}

// A solid 64×36 PNG. The fill value packs the colour as 0xRRGGBBAA, and the alpha byte is ignored
// because the pixbuf has no alpha channel.
std::string picture_png(Rgb c, std::size_t padding) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 36);
  gdk_pixbuf_fill(pb, (guint32(c.r) << 24) | (guint32(c.g) << 16) | (guint32(c.b) << 8) | 0xff);
  const std::string pad(padding, 'x');
  gchar* buffer = nullptr;
  gsize size = 0;
  // Padding goes into a tEXt chunk of that many 'x' bytes. This enlarges the file and changes its
  // bytes and hash while the pixels stay the same.
  if (padding > 0)
    gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", nullptr, "tEXt::padding", pad.c_str(), nullptr);
  else
    gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", nullptr, nullptr);
  // The bytes are copied out before the glib buffer and the pixbuf are released, so the returned
  // string owns its data.
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pb);
  return bytes;
}

// The hash is taken over the page text itself, so two compositions differ in Hash exactly when
// their pages differ in text.
json composition(std::int64_t id, const std::string& file, const std::string& page) {
  return {{"Id", id}, {"Name", file}, {"FileName", file}, {"Hash", util::md5_hex(page)}};
}

// Name and category name are made from the ids, so distinct ids give distinct names. Duration is
// fixed at 3 and every message is published HTML.
json message(std::int64_t id, int sort, std::int64_t category, json comp, std::string text, json attachments) {
  return {{"Id", id},
          {"Name", fmt::format("message {}", id)},
          {"Text", std::move(text)},
          {"Duration", 3},
          {"SortOrder", sort},
          {"IsPublished", true},
          {"MessageContentType", "Html"},
          {"Composition", std::move(comp)},
          {"Attachments", std::move(attachments)},
          {"MessageCategory", {{"Id", category}, {"Name", fmt::format("Category {}", category)}}}};
}

// The hash covers the picture's bytes, so a picture_png with other padding gets another Hash
// although it looks the same.
json attachment(std::int64_t id, const std::string& bytes, const std::string& path) {
  return {{"Id", id}, {"Name", "Picture"}, {"Hash", util::md5_hex(bytes)}, {"Path", path}};
}

// The full md5 is used here, while attachment_file keeps only its first 8 hex digits. With id 7
// and ext "png" this gives 7-<32 hex>.png, against 7-<8 hex>.png there.
std::string image_name(std::int64_t id, const std::string& bytes, std::string_view ext) {
  return fmt::format("{}-{}.{}", id, util::md5_hex(bytes), ext);
}

std::string attachment_file(std::int64_t id, const std::string& bytes, std::string_view ext) {
  return fmt::format("{}-{}.{}", id, util::md5_hex(bytes).substr(0, 8), ext);
}

// gmtime_r makes the text independent of TZ. Sub-second parts are lost in to_time_t, and no zone
// suffix is written.
std::string utc_text(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// ---- the player ------------------------------------------------------------------------------

void ScreenWatch::SetUp() {
  // GDK must be ready before capture() reads the root window.
  testing_support::gui_init();
  // The times in fault texts and capture names are measured from here.
  start_ = Clock::now();
  // Players restarted by an old one are orphans: reaped here, so an ended one never counts.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // mkdtemp rewrites the X's in the string in place. It creates the folder with mode 0700, and the
  // chmod after it opens the folder so the player can traverse it when it runs as uid 65534.
  std::string pattern = (fs::temp_directory_path() / fmt::format("orv-{}-XXXXXX", name_)).string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  ::chmod(pattern.c_str(), 0755);
  root_ = pattern;
  // The program is copied here, and players() counts a process as a player only if its executable
  // lies under this folder.
  bin_ = root_ / "home" / "bin";
  fs::create_directories(bin_);
  // These match the XDG and HOME variables that start_player hands the player.
  for (const char* d : {"data/io.orvanteel.player", "config", "run", "cache", "releases"})
    fs::create_directories(root_ / d);
  // The folder lives beside the test's working directory and is cleared, so captures from an
  // earlier run never mix with this one's.
  faults_dir_ = fs::current_path() / fmt::format("{}_faults", name_);
  fs::remove_all(faults_dir_);
}

void ScreenWatch::TearDown() {
  frame_sampler_.reset();
  kill_players();
  // Reaps any zombie left, including orphans adopted through the subreaper setting.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // Each ring capture holds its own pixbuf reference.
  for (auto& c : ring_) g_object_unref(c.small);
  ring_.clear();
  // keep_ is set only by report_faults, so a run with faults leaves its folder for study.
  if (!keep_ && !root_.empty()) {
    // A killed player's web helpers may still write their storage for a moment.
    std::error_code ec;
    // Removal is retried for up to 10 s until the folder is gone.
    testing_support::eventually(
        [&] {
          fs::remove_all(root_, ec);
          return !fs::exists(root_, ec);
        },
        10s);
  }
}

// The same path that watch_pages reads, slides()/<id>/<id>.html.
std::string ScreenWatch::page_of(std::int64_t id) const {
  return testing_support::read_file(slides() / std::to_string(id) / fmt::format("{}.html", id));
}

// Overwriting lets a later install replace the program. Mode 0755 lets uid 65534 run it through
// setpriv.
void ScreenWatch::install_program(const fs::path& program) {
  fs::copy_file(program, bin_ / "orvanteel", fs::copy_options::overwrite_existing);
  fs::permissions(bin_ / "orvanteel", fs::perms(0755));
}

// The proxy cache gets two files under one key: .bin holds the body and .json the metadata (type,
// status, time). The colour comes from the look named "module", or is black if there is none.
void ScreenWatch::prepare_home(const std::string& env_text) {
  std::ofstream(data_dir() / ".env") << env_text;
  // The module's data, as the proxy's cache holds it: the feed's host is made up, so the answer
  // comes from the cache, but only once the proxy lets the host in.
  const std::string url = server::proxy_upstream_url(kFeedHost, "colour.json", "");
  const fs::path dir = server::proxy_cache_dir(slides());
  fs::create_directories(dir);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  Rgb module_colour{};
  for (const auto& l : looks_)
    if (l.name == "module") module_colour = l.colour;
  std::ofstream(dir / (server::proxy_cache_key(url) + ".bin")) << json{{"colour", rgb_css(module_colour)}}.dump();
  // Dated two hours back: the cache's cleanup drops a record dated after its pass, so a wall
  // clock stepped back (an hour at most in the days) must not find it in the future.
  std::ofstream(dir / (server::proxy_cache_key(url) + ".json"))
      << *server::write_cache_meta({"application/json", 200, static_cast<std::uint64_t>(now.count() - 7200)});
  // The player is given XAUTHORITY=<root>/Xauthority, so the test's own file is copied there when
  // it exists.
  if (const char* xauth = std::getenv("XAUTHORITY"); xauth && fs::exists(xauth))
    fs::copy_file(xauth, root_ / "Xauthority", fs::copy_options::overwrite_existing);
  // As root, the whole tree goes to 65534, the ids the player runs under. run is then narrowed to
  // 0700, the mode the XDG rules ask of a runtime folder.
  if (::geteuid() == 0) {
    ASSERT_EQ(std::system(fmt::format("chown -R 65534:65534 '{}'", root_.string()).c_str()), 0);
  }
  ::chmod((root_ / "run").c_str(), 0700);
}

// Re-dates the feed's cache record to now minus age; an age of 3600 s makes it look fetched an
// hour ago. The body file is left as it is.
void ScreenWatch::date_feed_record(std::chrono::seconds age) {
  const std::string url = server::proxy_upstream_url(kFeedHost, "colour.json", "");
  const fs::path record = server::proxy_cache_dir(slides()) / (server::proxy_cache_key(url) + ".json");
  // The new record is written beside the old one and then renamed over it.
  const fs::path written = record.string() + ".new";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::ofstream(written) << *server::write_cache_meta(
      {"application/json", 200, static_cast<std::uint64_t>((now - age).count())});
  // The player (nobody, when the test runs as root) removes what expires.
  if (::geteuid() == 0 && ::chown(written.c_str(), 65534, 65534) != 0) return;
  std::error_code ec;
  fs::rename(written, record, ec);  // whole, never half-written under a reader
}

// Only these variables reach the player. DISPLAY is the one taken from the test's own environment.
void ScreenWatch::start_player() {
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
  // A variable the test sets itself (a time zone) replaces the default: a program reads the first.
  std::erase_if(env, [&](const std::string& e) {
    // The name keeps its '=', so an extra "TZ=<zone>" removes "TZ=UTC" but would not remove a
    // variable whose name only starts with TZ.
    const std::string name = e.substr(0, e.find('=') + 1);
    return std::any_of(extra_env_.begin(), extra_env_.end(), [&](const std::string& x) { return x.starts_with(name); });
  });
  // Extras go last, after their defaults were dropped, so each name appears once.
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  testing_support::SpawnOptions options{.env = env, .output = root_ / "player.out"};
  const std::string program = (bin_ / "orvanteel").string();
  // setpriv drops to uid and gid 65534 and clears supplementary groups before it runs the program.
  // The comma operator keeps both assignments under the unbraced if and else.
  if (::geteuid() == 0)
    options.program = "/usr/bin/setpriv",
    options.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program};
  else
    options.program = program, options.argv = {program};
  pid_t pid = 0;
  ASSERT_EQ(testing_support::spawn(options, pid), 0);
  // From here on, watch_processes treats a missing player as a fault.
  started_ = true;
}

// Scans /proc for numeric entries whose exe link points under bin_, so every running copy of the
// installed program counts. A zombie has no exe link and is skipped.
std::vector<pid_t> ScreenWatch::players() const {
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

namespace {
// Reads the count from the "Threads:" line. It returns 0 when the process is gone or the line is
// missing.
int threads_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
}
}  // namespace

// Finds processes whose comm starts with "WebKitWebProces" (comm holds at most 15 characters).
// Each must be at least min_age old and have at least 6 threads when min_age is positive. It must
// also have a player among its first five ancestors.
std::vector<pid_t> ScreenWatch::web_processes(std::chrono::seconds min_age) const {
  const auto owners = players();
  // The parent and the start (clock ticks after boot) from /proc/<pid>/stat.
  auto stat_of = [](pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself hold spaces or ')', so the fields are
    // found after the last ')'.
    const auto close = text.rfind(')');
    std::pair<pid_t, unsigned long long> out{0, 0};
    if (close == std::string::npos) return out;
    // Skipping ") " starts the stream at field 3, the state.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Reads field 3 (the state) and field 4 (the parent pid). The loop then skips fields 5 to 21,
    // so the next read is field 22, the start time in clock ticks.
    rest >> field >> out.first;
    for (int i = 5; i <= 21 && rest >> field; ++i) {
    }
    rest >> out.second;
    return out;
  };
  auto parent_of = [&](pid_t pid) { return stat_of(pid).first; };
  double uptime_s = 0;
  std::ifstream("/proc/uptime") >> uptime_s;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (!testing_support::read_file(entry.path() / "comm").starts_with("WebKitWebProces")) continue;
    const pid_t pid = std::stoi(name);
    // Age is the uptime minus start ticks over ticks per second. At uptime 1000 s, a start of
    // 95000 ticks at 100 Hz is 950 s, an age of 50 s.
    if (uptime_s - static_cast<double>(stat_of(pid).second) / ticks < static_cast<double>(min_age.count())) continue;
    if (min_age.count() > 0 && threads_of(pid) < 6) continue;
    // The walk stops at pid 1, at 0 (the answer for a vanished process), or after five hops.
    for (pid_t p = parent_of(pid), hops = 0; p > 1 && hops < 5; p = parent_of(p), ++hops)
      if (std::find(owners.begin(), owners.end(), p) != owners.end()) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// Waits up to 10 s for the exe links to vanish, then reaps what became zombies.
void ScreenWatch::kill_players() {
  for (pid_t p : players()) ::kill(p, SIGKILL);
  testing_support::eventually([&] { return players().empty(); }, 10s);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// ---- the watcher -----------------------------------------------------------------------------

void ScreenWatch::fault(const std::string& what) {
  // Each fault is recorded with its time, marked as a non-fatal gtest failure and saved to a
  // folder. All later limits count faults_, so this order matters.
  faults_.push_back({seconds(), what});
  ADD_FAILURE() << fmt::format("at {:.0f} s: {}", seconds(), what);
  keep_faults(what);
}

void ScreenWatch::report_faults(const std::string& preface) {
  if (faults_.empty()) return;
  // Keeps the player folder: TearDown removes it only while keep_ is false.
  keep_ = true;
  std::string list;
  for (const auto& f : faults_) list += fmt::format("  {:6.1f} s  {}\n", f.at_s, f.text);
  ADD_FAILURE() << preface << faults_.size() << " fault(s):\n"
                << list << "captures and log: " << faults_dir_.string() << "\nplayer folder kept: " << root_.string();
}

// The last 30 s of captures and log lines, in a folder of their own.
void ScreenWatch::keep_faults(const std::string& what) {
  // Only the first eight faults get folders, named 01 to 08 by their count after the push in
  // fault().
  if (faults_.size() > 8) return;
  const fs::path dir = faults_dir_ / fmt::format("{:02}", faults_.size());
  fs::create_directories(dir);
  std::ofstream(dir / "fault.txt") << fmt::format("at {:.1f} s: {}\n", seconds(), what);
  // Captures and lines are chosen by when the watcher took them, not by the log's own stamps.
  const auto since = Clock::now() - 30s;
  for (const auto& c : ring_)
    if (c.at >= since)
      gdk_pixbuf_save(
          c.small,
          (dir / fmt::format("capture-{:06.1f}s.png", std::chrono::duration<double>(c.at - start_).count())).c_str(),
          "png", nullptr, nullptr);
  std::ofstream log(dir / "log-last-30s.txt");
  for (const auto& l : log_)
    if (l.read_at >= since) log << l.text << '\n';
  std::cerr << fmt::format("{}: fault kept in {}\n", name_, dir.string());
}

namespace {

// The form strip's number, read at the middle of each cell; 0 when a cell is neither white nor
// black (no strip, or two strips mid-fade) or an end cell is not white.
template <class At>
int read_form(const At& at, int w, int h) {
  // The strip spans 89.8% to 93.8% of the height, so 91.8% is its middle. x is cell c's centre
  // inside the 20%–80% band.
  const int y = h * 918 / 1000;
  int n = 0;
  for (int c = 0; c < kFormCells; ++c) {
    const Rgb p = at(w * 2 / 10 + (2 * c + 1) * (w * 6 / 10) / (2 * kFormCells), y);
    const bool white = testing_support::near(p, {255, 255, 255}, 40), black = testing_support::near(p, {0, 0, 0}, 40);
    // A point near neither colour, or near both, ends the read. So does an end cell that is not
    // white.
    if (white == black || ((c == 0 || c == kFormCells - 1) && !white)) return 0;
    // Inner cells shift in highest bit first, the reverse of how mark_form lays them out, so the
    // page's n comes back.
    if (c > 0 && c < kFormCells - 1) n = n * 2 + (white ? 1 : 0);
  }
  return n;
}

}  // namespace

// Takes a screenshot of the root window and classifies it as black, no content, loading or a
// look's slide. If the screenshot fails, the capture comes back with only its time set.
Capture ScreenWatch::capture() {
  Capture c{.at = Clock::now()};
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* full = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!full) return c;
  const int stride = gdk_pixbuf_get_rowstride(full), channels = gdk_pixbuf_get_n_channels(full);
  const guchar* px = gdk_pixbuf_get_pixels(full);
  // Reads the first three channels of a pixel as red, green and blue.
  auto at = [&](int x, int y) {
    const guchar* p = px + y * stride + x * channels;
    return Rgb{p[0], p[1], p[2]};
  };
  // A grid of points, away from the edges where the player's pills sit.
  std::map<std::string, int> votes;
  // The grid has gx 1..31 and gy 1..17, 527 points. The edge rows and columns are left out.
  int black = 0, backdrop = 0, points = 0;
  for (int gy = 1; gy < 18; ++gy)
    for (int gx = 1; gx < 32; ++gx) {
      const Rgb p = at(gx * w / 32, gy * h / 18);
      ++points;
      if (testing_support::near(p, {0, 0, 0}, 12)) ++black;
      if (testing_support::near(p, kNoContentBackground, 6)) ++backdrop;
      for (const auto& l : looks_)
        if (testing_support::near(p, l.colour, 10)) ++votes[l.name];
    }
  const auto best =
      std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // Black is checked first and needs 90%: 475 of 527, since 475×10 ≥ 527×9 = 4743.
  if (black * 10 >= points * 9) {
    // Backdrop needs 80% (422 points) and a look needs 60% (317 points). Anything below these
    // keeps the capture's default screen.
    c.screen = Screen::black;
  } else if (backdrop * 10 >= points * 8) {
    // The loading card has a blue name and bar in its middle; the no-content card has none.
    bool blue = false;
    // Scans a 600×300 box around the centre, every second pixel, and stops at the first strongly
    // blue point.
    for (int y = h / 2 - 150; y < h / 2 + 150 && !blue; y += 2)
      for (int x = w / 2 - 300; x < w / 2 + 300 && !blue; x += 2) {
        const Rgb p = at(x, y);
        blue = p.b > 200 && p.r < 120;
      }
    c.screen = blue ? Screen::loading : Screen::no_content;
  } else if (best != votes.end() && best->second * 10 >= points * 6) {
    c.screen = Screen::slide;
    c.slide = best->first;
    // The form is read only on a slide. Any other screen keeps the default value.
    c.form = read_form(at, w, h);
  }
  // A quarter-size copy is all that is kept for fault folders. The full shot is released here.
  c.small = gdk_pixbuf_scale_simple(full, w / 4, h / 4, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  return c;
}

namespace {

// A slide is named by its look. The trailing return covers a value outside the listed ones.
const char* screen_name(const Capture& c) {
  switch (c.screen) {
    case Screen::slide: return c.slide.c_str();
    case Screen::black: return "black";
    case Screen::no_content: return "no content";
    case Screen::loading: return "loading";
    case Screen::other: return "other";
  }
  return "?";
}

}  // namespace

// One look at the screen. sightings_ and sighting_forms_ grow together, so an index into one
// matches the other.
void ScreenWatch::watch_screen() {
  Capture c = capture();
  last_screen_ = c.screen;
  if (c.screen == Screen::slide) {
    sightings_.emplace_back(c.at, c.slide);
    sighting_forms_.push_back(c.form);
  }
  const std::string shown = std::string("screen: ") + screen_name(c) + (c.form ? fmt::format(" #{}", c.form) : "");
  // The timeline gets a new screen entry only when the text differs from the last screen entry, so
  // a steady screen adds nothing.
  auto last_shown = std::find_if(timeline_.rbegin(), timeline_.rend(),
                                 [](const auto& t) { return t.second.starts_with("screen: "); });
  if (last_shown == timeline_.rend() || last_shown->second != shown) timeline_.emplace_back(seconds(), shown);
  const bool blank =
      c.screen == Screen::black || c.screen == Screen::no_content || (other_is_blank_ && c.screen == Screen::other);
  if (!content_played_ && c.screen == Screen::slide) content_played_ = true;
  // The allowance grows with the watcher's lateness: 0.5 s of worst lateness adds 2 s to
  // blank_limit_. One fault is raised for each blank stretch.
  if (blank && blank_is_fault_()) {
    if (!blank_since_) blank_since_ = c.at;
    // A busy machine that makes the watcher's looks late slows the player's frames as much.
    if (!blank_reported_ && c.at - *blank_since_ > blank_limit_ + 4 * worst_lateness()) {
      blank_reported_ = true;
      fault(fmt::format("the screen has shown {} since {:.1f} s while content could play", screen_name(c),
                        std::chrono::duration<double>(*blank_since_ - start_).count()));
    }
  } else {
    // Any non-blank look, or a moment when blank is no fault, ends the stretch, so the next
    // stretch can be reported again.
    blank_since_.reset();
    blank_reported_ = false;
  }
  // The ring keeps 31 s, one more than the 30 s that keep_faults copies.
  if (c.small) ring_.push_back(c);
  while (!ring_.empty() && ring_.front().at < c.at - 31s) {
    g_object_unref(ring_.front().small);
    ring_.pop_front();
  }
}

void ScreenWatch::watch_processes() {
  const auto now = Clock::now();
  // Counted before the reaping below, although zombies are not counted by players() anyway.
  const std::size_t n = players().size();
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // Before start_player, no player is expected and nothing is judged.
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
  // A player that starts another shows its program in the child until the exec, so a third
  // counts only when two looks in a row see it.
  more_than_two_seen_ = n > 2 ? more_than_two_seen_ + 1 : 0;
  // More than two players on two looks in a row is reported at once. Two players are reported only
  // after 35 s.
  if (n > 1) {
    if (!several_since_) several_since_ = now;
    if (!several_reported_ && (more_than_two_seen_ >= 2 || now - *several_since_ > 35s)) {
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
void ScreenWatch::watch_log() {
  // Reads from log_offset_ to the end of the file.
  std::ifstream in(log_file(), std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(in.tellg());
  // A file shorter than the offset has been started afresh, so it is read from the top.
  if (size < log_offset_) log_offset_ = 0;  // rotated
  in.seekg(static_cast<std::streamoff>(log_offset_));
  std::string chunk(size - log_offset_, '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  // Only complete lines are taken. The offset stops after the last newline, so a half-written line
  // is read whole on a later tick.
  const auto end = chunk.rfind('\n');
  if (end == std::string::npos) return;
  log_offset_ += end + 1;
  const auto now = Clock::now();
  // Groups 1 to 6 are the stamp's date and time, 7 is the level and 8 is the message after the
  // fourth bracket.
  static const std::regex kStamp(R"(^\[(\d{4})-(\d\d)-(\d\d)\]\[(\d\d):(\d\d):(\d\d)\]\[(\w+)\]\[[^\]]*\] (.*)$)");
  std::size_t from = 0;
  for (auto nl = chunk.find('\n'); nl != std::string::npos && nl <= end; from = nl + 1, nl = chunk.find('\n', from)) {
    std::string line = chunk.substr(from, nl - from);
    log_.push_back({now, line});
    if (line.find(" PANIC (pid=") != std::string::npos) fault("PANIC: " + line);
    if (line.find("/_proxy: host '") != std::string::npos && line.find("not allowlisted") != std::string::npos)
      fault("a module's data request was refused: " + line);
    // Each run of the player is judged on its own: a warning it gives once at each start (power
    // cuts a few seconds apart) is no repeat.
    if (line.find("=== Orvanteel ") != std::string::npos && line.find(" starting (pid=") != std::string::npos)
      warnings_.clear();
    std::smatch m;
    // Only stamped WARN lines are counted for repeats. The PANIC and proxy checks above see every
    // line.
    if (!std::regex_match(line, m, kStamp) || m[7] != "WARN") continue;
    // A wait of the player's that ran out ("fade_complete timed out after 1206ms") comes with a
    // busy machine; the screen rules judge what it does to the picture, so it is no repeat.
    if (line.find(" timed out after ") != std::string::npos) continue;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900, tm.tm_mon = std::stoi(m[2]) - 1, tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]), tm.tm_min = std::stoi(m[5]), tm.tm_sec = std::stoi(m[6]);
    // The stamp is read as UTC, the player's default TZ.
    const std::time_t when = timegm(&tm);
    // The same warning with other numbers in it (a pid, a count) is the same warning.
    const std::string key = std::regex_replace(std::string(m[8]), std::regex(R"(\d+)"), "#");
    auto& times = warnings_[key];
    times.push_back(when);
    // Keeps the stamps inside the 60 s before this line. When the count passes kRepeatsAllowed the
    // key is reported, but only once in the whole run.
    std::erase_if(times, [&](std::time_t t) { return t <= when - 60; });
    if (times.size() > kRepeatsAllowed && repeated_reported_.insert(key).second)
      fault(fmt::format("a warning repeated {} times within a minute: {}", times.size(), line));
  }
}

// Every file that a watched page on disk names answers from the local server.
void ScreenWatch::watch_pages() {
  // Three forms: replace_image or replace_video with a backtick or quoted argument, or a src or
  // href value. In the last form, values holding '#', '?' or ':' are not matched, so links with a
  // scheme are never requested.
  static const std::regex kNamed(R"(replace_(?:image|video)\(`([^`]+)`|replace_(?:image|video)\('([^']+)'|(?:src|href)="([^"#?:]+)\")");
  // Page ids come from watched_pages_ on each call.
  for (std::int64_t id : watched_pages_()) {
    const fs::path page = slides() / std::to_string(id) / fmt::format("{}.html", id);
    const std::string text = testing_support::read_file(page);
    for (std::sregex_iterator it(text.begin(), text.end(), kNamed), done; it != done; ++it) {
      std::string name;
      for (int g = 1; g <= 3 && name.empty(); ++g)
        if ((*it)[g].matched) name = (*it)[g].str();
      // Names starting with '/' are not requested.
      if (name.empty() || name.starts_with('/')) continue;
      unsigned status = 0;
      try {
        // Requests /<id>/<name> from the local server on port 9443.
        status = testing_support::http_get(9443, fmt::format("/{}/{}", id, name)).status;
      } catch (const std::exception&) {
        continue;  // no server this moment (a restart): nothing is named wrongly for that
      }
      if (status == 200) continue;
      // The folder may be going (a sweep removes its files one by one), or the page been
      // rendered again, between the read and the request: judged again a moment later.
      std::this_thread::sleep_for(500ms);
      // If the page no longer names the file after the pause, there is nothing to judge.
      if (testing_support::read_file(page).find(name) == std::string::npos) continue;
      try {
        status = testing_support::http_get(9443, fmt::format("/{}/{}", id, name)).status;
      } catch (const std::exception&) {
        continue;
      }
      if (status == 200 || testing_support::read_file(page).find(name) == std::string::npos) continue;
      // Each id/name pair is reported at most once.
      if (missing_.insert(fmt::format("{}/{}", id, name)).second)
        fault(fmt::format("{} names {}, which answers {}", page.filename().string(), name, status));
    }
  }
}

// The local server answers (any status) while a player runs: a page's files are judged only then.
void ScreenWatch::watch_server() {
  // ticks_ is raised by watch_resources, which runs after this in tick(), so this check runs on
  // ticks 0, 3, 6 and so on.
  if (ticks_ % 3 != 0) return;
  const auto now = Clock::now();
  bool answered = false;
  if (started_ && !players().empty()) {
    try {
      // Any answer, whatever its status, counts. Only an exception from the request counts as
      // silence.
      testing_support::http_get(9443, "/");
      answered = true;
    } catch (const std::exception&) {
    }
  } else {
    answered = true;  // nothing owes an answer
  }
  if (answered) {
    server_silent_since_.reset();
    server_silence_reported_ = false;
    return;
  }
  if (!server_silent_since_) server_silent_since_ = now;
  // As with the blank screen, the limit is widened by four times the worst lateness.
  if (!server_silence_reported_ && now - *server_silent_since_ > kServerSilence + 4 * worst_lateness()) {
    server_silence_reported_ = true;
    fault(fmt::format("the local server has not answered since {:.1f} s while a player runs",
                      std::chrono::duration<double>(*server_silent_since_ - start_).count()));
  }
}

// Memory and descriptors of each player process, and the size of the data folder.
void ScreenWatch::watch_resources() {
  // Runs on ticks 0, 5, 10 and so on, and advances the count that watch_server reads.
  if (ticks_++ % 5 != 0) return;
  auto processes = players();
  const std::size_t player_count = processes.size();
  const auto web = web_processes();
  // Players come first, so an index below player_count marks a player and the rest are web
  // processes.
  processes.insert(processes.end(), web.begin(), web.end());
  Reading reading{seconds(), 0, 0, 0, 0};
  for (std::size_t i = 0; i < processes.size(); ++i) {
    const pid_t pid = processes[i];
    std::size_t rss_kib = 0;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) rss_kib = std::stoul(line.substr(6));
    std::size_t fds = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++fds;
    // Peaks are whole MiB over any single process, never a sum.
    peak_rss_mib_ = std::max(peak_rss_mib_, rss_kib / 1024);
    peak_fds_ = std::max(peak_fds_, fds);
    // Each reading holds the largest process of each kind.
    double& rss = i < player_count ? reading.player_rss_mib : reading.web_rss_mib;
    double& open = i < player_count ? reading.player_fds : reading.web_fds;
    rss = std::max(rss, static_cast<double>(rss_kib) / 1024);
    open = std::max(open, static_cast<double>(fds));
  }
  // Readings with no player would pull the trends down, so they are not kept.
  if (player_count > 0) readings_.push_back(reading);
  std::uintmax_t bytes = 0;
  std::error_code ec;
  // Folders and other non-regular entries are not counted, and a file whose size fails is left
  // out.
  for (auto it = fs::recursive_directory_iterator(data_dir(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    const std::uintmax_t size = it->file_size(size_ec);
    if (!size_ec) bytes += size;
  }
  peak_data_mib_ = std::max<std::size_t>(peak_data_mib_, bytes >> 20);
  // The bound fault is raised once, with all three peaks.
  if (!bounds_reported_ && (peak_rss_mib_ > kRssBoundMib || peak_fds_ > kFdBound || peak_data_mib_ > kDataBoundMib)) {
    bounds_reported_ = true;
    fault(fmt::format("over a bound: {} MiB resident (at most {}), {} descriptors (at most {}), data folder {} MiB "
                      "(at most {})",
                      peak_rss_mib_, kRssBoundMib, peak_fds_, kFdBound, peak_data_mib_, kDataBoundMib));
  }
}

std::string ScreenWatch::peaks() const {
  return fmt::format("peaks: {} MiB resident, {} descriptors, data folder {} MiB", peak_rss_mib_, peak_fds_,
                     peak_data_mib_);
}

// Fits a trend to each reading series and reports it. A series whose trend is projected past its
// bound within a week is a fault.
std::string ScreenWatch::judge_trends() {
  constexpr double kWeekHours = 24 * 7;
  struct Series {
    const char* name;
    // A pointer to a member picks which field of each reading a series uses.
    double Reading::*field;
    double bound;
  };
  const Series series[] = {{"player resident MiB", &Reading::player_rss_mib, double(kRssBoundMib)},
                           {"player descriptors", &Reading::player_fds, double(kFdBound)},
                           {"web process resident MiB", &Reading::web_rss_mib, double(kRssBoundMib)},
                           {"web process descriptors", &Reading::web_fds, double(kFdBound)}};
  std::string figures;
  for (const Series& s : series) {
    std::vector<TrendPoint> points;
    for (const Reading& r : readings_)
      if (r.*s.field > 0) points.push_back({r.at_s, r.*s.field});
    // fit_trend gets a third and a week's hours, and returns nothing when there are too few
    // points.
    const auto t = fit_trend(points, 1.0 / 3, kWeekHours);
    if (!t) {
      figures += fmt::format("  {}: too few readings ({})\n", s.name, points.size());
      continue;
    }
    figures += fmt::format("  {}: {:.1f} now, {:+.2f} an hour{}, {:.0f} in a week (bound {:.0f}), {} readings\n", s.name,
                           t->level, t->slope_per_hour, t->rising ? " rising steadily" : "", t->projected, s.bound,
                           points.size());
    if (t->projected > s.bound)
      fault(fmt::format("{} rise steadily, {:+.2f} an hour over the day's last two thirds: {:.1f} now would pass {:.0f} "
                        "within a week",
                        s.name, t->slope_per_hour, t->level, s.bound));
  }
  return figures;
}

// Every look becomes a swatch, and the no-content backdrop is added under the name "backdrop".
void ScreenWatch::start_frames() {
  std::vector<Swatch> swatches;
  for (const auto& l : looks_) swatches.push_back({l.name, l.colour});
  swatches.push_back({"backdrop", kNoContentBackground, false});
  frame_judge_ = std::make_unique<FrameJudge>(std::move(swatches));
  // Below the pages' video band and text, above their form strip; clear of the loading card's middle
  // but for one row.
  frame_sampler_ = std::make_unique<FrameSampler>(std::vector<double>{0.40, 0.55, 0.70, 0.85}, 32, 80ms);
}

namespace {

// The samples as a picture: a band a sample, a line of cells a row.
void save_samples(const std::deque<FrameSample>& samples, FrameClock::time_point from, FrameClock::time_point to,
                  FrameClock::time_point start, const fs::path& dir) {
  // Only samples inside [from, to] with at least one non-empty row are drawn.
  std::vector<const FrameSample*> kept;
  for (const auto& s : samples)
    if (s.at >= from && s.at <= to && !s.rows.empty() && !s.rows.front().empty()) kept.push_back(&s);
  if (kept.empty()) return;
  constexpr int kCell = 8, kRow = 6, kGap = 3;
  // The picture's size is taken from the first kept sample. Shorter rows leave their cells grey.
  const int points = static_cast<int>(kept.front()->rows.front().size()), rows = static_cast<int>(kept.front()->rows.size());
  // With 4 rows and 32 points, as start_frames sets, each band is 4×6+3 = 27 px tall and 256 px
  // wide.
  const int band = rows * kRow + kGap;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, points * kCell, band * static_cast<int>(kept.size()));
  gdk_pixbuf_fill(pb, 0x808080ff);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  std::ofstream text(dir / "frames.txt");
  for (std::size_t k = 0; k < kept.size(); ++k) {
    text << fmt::format("{:.3f} s:", std::chrono::duration<double>(kept[k]->at - start).count());
    for (int r = 0; r < rows && r < static_cast<int>(kept[k]->rows.size()); ++r) {
      const Row& row = kept[k]->rows[static_cast<std::size_t>(r)];
      text << (r ? " | " : " ");
      for (int c = 0; c < points && c < static_cast<int>(row.size()); ++c) {
        const Rgb p = row[static_cast<std::size_t>(c)];
        // The text gives every eighth point's colour, which keeps each line short.
        if (c % 8 == 0) text << p.text() << ' ';
        for (int y = 0; y < kRow; ++y)
          for (int x = 0; x < kCell; ++x) {
            // Three bytes per pixel, because the pixbuf has no alpha.
            guchar* d = px + (static_cast<int>(k) * band + r * kRow + y) * stride + (c * kCell + x) * 3;
            d[0] = static_cast<guchar>(p.r), d[1] = static_cast<guchar>(p.g), d[2] = static_cast<guchar>(p.b);
          }
      }
    }
    text << '\n';
  }
  gdk_pixbuf_save(pb, (dir / "frames.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

}  // namespace

// Moves new samples into a ring that keeps 6 s. When excused, the judge is cleared so that nothing
// seen in the excused stretch is judged later.
void ScreenWatch::judge_frames(bool excused) {
  if (!frame_sampler_) return;
  auto samples = frame_sampler_->take();
  for (auto& s : samples) frame_ring_.push_back(s);
  while (!frame_ring_.empty() && frame_ring_.back().at - frame_ring_.front().at > 6s) frame_ring_.pop_front();
  if (excused) {
    frame_judge_->forget();
    return;
  }
  // A busy machine delays a page's paint as it delays the watcher's looks.
  frame_judge_->lag_allowance = std::chrono::duration_cast<std::chrono::milliseconds>(2 * worst_lateness());
  for (const auto& s : samples) {
    const auto f = frame_judge_->feed(s);
    // Only the first five frame faults are reported. Later ones are still fed to the judge.
    if (!f || ++frame_faults_ > 5) continue;
    fault(fmt::format("{} between {} and {}, held {:.0f} ms ({} samples in a row; {} ms allowed for the lag), at "
                      "{:.1f} s; its rows: {}",
                      frame_fault_name(f->kind), f->from, f->to, f->held_ms, f->samples,
                      (FrameJudge::kHeldFor + frame_judge_->lag_allowance).count(),
                      std::chrono::duration<double>(f->began - start_).count(), f->rows));
    // fault() has already made this fault's folder through keep_faults, and the same limit of
    // eight applies. The saved window runs from 1.5 s before the fault to 1.5 s after it ends.
    if (faults_.size() <= 8)
      save_samples(frame_ring_, f->began - 1500ms, f->began + std::chrono::milliseconds(int(f->held_ms)) + 1500ms,
                   start_, faults_dir_ / fmt::format("{:02}", faults_.size()));
  }
}

std::string ScreenWatch::frame_figures() const {
  if (!frame_sampler_) return "frames not sampled";
  return fmt::format("{} frame samples at {:.1f} a second, changes of slide judged {}", frame_sampler_->samples(),
                     frame_sampler_->rate_hz(), frame_judge_->changes_judged);
}

void ScreenWatch::tick() {
  // The target is fixed before the watchers run, so their own time counts inside the second.
  const auto began = Clock::now(), next = began + 1s;
  watch_screen();
  watch_processes();
  watch_log();
  watch_pages();
  watch_server();
  watch_resources();
  std::this_thread::sleep_until(next);
  // Lateness is how far past the target the wake came. Watchers that ran over a second show up
  // here too, because sleep_until returns at once. The last 30 are kept.
  lateness_.push_back(Clock::now() - next);
  if (lateness_.size() > 30) lateness_.pop_front();
}

Clock::duration ScreenWatch::worst_lateness() const {
  // Starts at zero, so the result is never negative.
  Clock::duration worst{};
  for (auto l : lateness_) worst = std::max(worst, l);
  return worst;
}

std::chrono::seconds ScreenWatch::lag_allowance() const {
  // A worst lateness of 0.3 s gives 4×0.3 = 1.2, rounded up to 2 s, for 7 s in all.
  return 5s + std::chrono::ceil<std::chrono::seconds>(4 * worst_lateness());
}

// ---- what the events wait for ----------------------------------------------------------------

bool ScreenWatch::seen_between(std::string_view slide, Clock::time_point from, Clock::time_point to) const {
  // Both ends of the range are included.
  return std::any_of(sightings_.begin(), sightings_.end(),
                     [&](const auto& s) { return s.second == slide && s.first >= from && s.first <= to; });
}

bool ScreenWatch::seen_since(std::string_view slide, Clock::time_point since) const {
  return seen_between(slide, since, Clock::time_point::max());
}

// Only slide sightings are recorded, so a black look between two sightings breaks a run only
// through the 1.5 s gap. A run lasts from its first sighting to its last: sightings at 10, 11, 12
// and 14 s give 2 s, because 14 s starts a new run.
double ScreenWatch::longest_showing(std::string_view slide, Clock::time_point since) const {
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

// Counts every kept line that holds the piece, from the whole run.
std::size_t ScreenWatch::log_count(std::string_view piece) const {
  return static_cast<std::size_t>(std::count_if(
      log_.begin(), log_.end(), [&](const LogLine& l) { return l.text.find(piece) != std::string::npos; }));
}

// Compared with the time the watcher read the line, not the log's own stamp.
bool ScreenWatch::log_has_since(std::string_view piece, Clock::time_point since) const {
  return std::any_of(log_.begin(), log_.end(), [&](const LogLine& l) {
    return l.read_at >= since && l.text.find(piece) != std::string::npos;
  });
}

}  // namespace screen_watch
