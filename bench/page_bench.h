#pragma once
// What the page benchmarks share: a fake CMS scenario of message slides, the player in a home
// of its own, the bare WebKitGTK peer, the screen read a pixel at a time, and the proportional
// set size of a process with everything it started. Run under scripts/with-xvfb.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_cms/scenario.h"
#include "support/player_home.h"
#include "support/process.h"
#include "support/screen_probe.h"
#include "util/digest.h"

namespace page_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::Rgb;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A full-page colour, with whatever body it is given.
inline std::string colour_page(Rgb c, const std::string& body = {}) {
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>slide</title>\n"
      "<style>html, body {{ margin: 0; height: 100%; background: rgb({}, {}, {}); }}</style></head>\n"
      "<body>{}</body></html>\n",
      c.r, c.g, c.b, body);
}

struct Slide {
  std::string file;  // the composition's file name
  std::string page;
};

// A paired-on-first-poll player whose playlist plays every message of one category.
inline fake_cms::Scenario scenario(const std::vector<Slide>& slides, int duration_seconds) {
  using nlohmann::json;
  fake_cms::Scenario s;
  s.codes = {"BENCH01"};
  s.enable_after_polls = 1;
  s.new_player = {{"Name", "Bench screen"}, {"CustomerId", 1}, {"RestartCron", "0 0 5 * * *"},
                  {"PlaylistCheckTimeout", 60}, {"EnableLogs", false}, {"EnableUpdates", false}};
  s.playlist = {
      {"Id", 1},
      {"Name", "Bench"},
      {"ModifiedOn", "2024-01-01T00:00:00"},
      {"PlaylistItems",
       {{{"Id", 1},
         {"SortOrder", 1},
         {"MessageCategory", {{"Id", 3}, {"Name", "Bench"}, {"PlayAllMessages", true}, {"SortOrder", 1}}}}}},
      {"CustomerPlayer",
       {{"Id", 1},
        {"Name", "Bench customer"},
        {"MessageCategories", {{{"Id", 3}, {"Name", "Bench"}, {"PlayAllMessages", true}}}},
        {"PublishCategories", json::array()},
        {"PubFrequency", 0},
        {"ModuleDuration", 30}}}};
  json messages = json::array();
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const auto& slide = slides[i];
    s.files["html-template/" + slide.file] = slide.page;
    messages.push_back({{"Id", 401 + static_cast<int>(i)},
                        {"Name", slide.file},
                        {"Text", ""},
                        {"Duration", duration_seconds},
                        {"SortOrder", static_cast<int>(i) + 1},
                        {"IsPublished", true},
                        {"MessageContentType", "Html"},
                        {"Composition",
                         {{"Id", 41 + static_cast<int>(i)},
                          {"Name", slide.file},
                          {"FileName", slide.file},
                          {"Hash", util::md5_hex(slide.page)}}},
                        {"Attachments", json::array()},
                        {"MessageCategory", {{"Id", 3}, {"Name", "Bench"}}}});
  }
  s.category_messages["3"] = messages;
  return s;
}

inline void write_env(const testing_support::PlayerHome& home, const std::string& cms_url) {
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / ".env") << "BASE_URL=" << cms_url << "\nCMS_URL=" << cms_url
                                          << "\nQV_AUTOSTART=false\n";
}

// The place on the screen the benchmarks read: a third in from the top left, clear of the page's
// pills and of anything a slide draws in its corner.
struct Probe {
  int x = 0, y = 0;
  Probe() {
    GdkWindow* root = gdk_get_default_root_window();
    x = gdk_window_get_width(root) / 2;
    y = gdk_window_get_height(root) * 2 / 3;
  }
  Rgb read() const { return testing_support::screen_pixel(x, y).value_or(Rgb{-1, -1, -1}); }
};

// Polls until done() holds, pid has ended or bound has passed; done()'s last answer.
inline bool watch(pid_t pid, const std::function<bool()>& done, std::chrono::milliseconds bound,
                  std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  for (auto end = Clock::now() + bound; Clock::now() < end;) {
    if (done()) return true;
    if (!testing_support::running(pid)) return false;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

inline void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Starts the bare WebKitGTK peer (next to this program) on url, with hidden_views more views.
inline pid_t start_bare(const std::string& url, const fs::path& output, int hidden_views = 0) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "bench_bare_webview";
  testing_support::SpawnOptions options{program, {program.string(), url, std::to_string(hidden_views)},
                                        testing_support::environment_without({"QV_"}), output, std::nullopt};
  pid_t pid = 0;
  if (testing_support::spawn(options, pid) != 0) return 0;
  return pid;
}

// Proportional set size in kB of pid and every process it started (children, their children).
inline std::uint64_t tree_pss_kb(pid_t top) {
  std::vector<pid_t> tree{top};
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      parents.emplace_back(std::stoi(name), ppid);
  }
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (auto [pid, ppid] : parents)
      if (ppid == tree[i]) tree.push_back(pid);
  std::uint64_t total = 0;
  for (pid_t pid : tree) {
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    for (std::string line; std::getline(rollup, line);)
      if (line.starts_with("Pss:")) total += std::stoull(line.substr(4));
  }
  return total;
}

}  // namespace page_bench
