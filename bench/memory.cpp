// Memory while slides rotate fast: build/orvanteel paired with the fake CMS plays an image
// slide, a video slide and a plain template slide, two seconds each, for a number of slide
// changes; the proportional set size of the player and the processes it started (its web
// processes) is sampled throughout. Then the bare WebKitGTK program (bench_bare_webview), with
// as many web views (one shown, one hidden like the player's overlay), rotates the same pages
// the same way for as many changes, or for the number given (its memory levels off early, and a
// long run of the player alone fits in fewer hours).
//   scripts/with-xvfb build/bench/bench_memory [slide changes (10000)] [bare changes (as many)]
//                                              [seconds per slide (2)]
// Prints the player's PSS at the start (after a warm-up) and at the end, each the mean over a
// tenth of the run, the drift (target < 5 %), the bare program's PSS at its end and the ratio of
// the two ends (target <= 1.1).
// Slide changes are counted on the screen: each slide has its own background colour.

#include <dlfcn.h>

#include <csignal>
#include <cstdlib>

#include "bench/page_bench.h"
#include "fake_cms/fake_cms.h"
#include "support/gui.h"
#include "support/temp_dir.h"

using namespace page_bench;
using namespace std::chrono_literals;

namespace {

const std::vector<Rgb> kColours{{200, 40, 40}, {40, 170, 60}, {40, 60, 200}};

// A short VP8 video made with GStreamer's own library (loaded at run time: the build does not
// link it), as the machine has no video files of its own.
std::optional<std::string> make_video(const fs::path& file) {
  void* gst = dlopen("libgstreamer-1.0.so.0", RTLD_NOW);
  if (!gst) return std::nullopt;
  auto init = reinterpret_cast<void (*)(int*, char***)>(dlsym(gst, "gst_init"));
  auto parse = reinterpret_cast<void* (*)(const char*, void**)>(dlsym(gst, "gst_parse_launch"));
  auto set_state = reinterpret_cast<int (*)(void*, int)>(dlsym(gst, "gst_element_set_state"));
  auto get_bus = reinterpret_cast<void* (*)(void*)>(dlsym(gst, "gst_element_get_bus"));
  auto pop = reinterpret_cast<void* (*)(void*, std::uint64_t, int)>(dlsym(gst, "gst_bus_timed_pop_filtered"));
  if (!init || !parse || !set_state || !get_bus || !pop) return std::nullopt;
  init(nullptr, nullptr);
  const std::string launch = fmt::format(
      "videotestsrc num-buffers=100 pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! "
      "vp8enc deadline=1 ! webmmux ! filesink location={}",
      file.string());
  void* pipeline = parse(launch.c_str(), nullptr);
  if (!pipeline) return std::nullopt;
  constexpr int kNull = 1, kPlaying = 4, kEos = 1, kError = 2;
  set_state(pipeline, kPlaying);
  pop(get_bus(pipeline), 60ull * 1000 * 1000 * 1000, kEos | kError);
  set_state(pipeline, kNull);
  std::error_code ec;
  if (fs::file_size(file, ec) == 0 || ec) return std::nullopt;
  return testing_support::read_file(file);
}

const std::string kImage =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"480\" height=\"270\"><rect width=\"480\" height=\"270\" "
    "fill=\"#f0c020\"/><circle cx=\"240\" cy=\"135\" r=\"100\" fill=\"#2040a0\"/></svg>\n";
const std::string kMedia = "position: absolute; left: 0; top: 0; width: 480px; height: 270px;";

std::vector<Slide> slides() {
  return {{"image.html", colour_page(kColours[0], "<img alt=\"\" src=\"../libs/bench.svg\" style=\"" + kMedia + "\">")},
          {"video.html", colour_page(kColours[1], "<video src=\"../libs/bench.webm\" autoplay muted loop style=\"" +
                                                      kMedia + "\"></video>")},
          {"plain.html", colour_page(kColours[2], "<h1 style=\"color: white\">Template</h1>")}};
}

// Counts slide changes on the screen and samples the PSS of pid's tree until `changes` have
// been seen; the samples (PSS in kB after n changes), empty when the rotation stalls.
struct Sample {
  int changes;
  std::uint64_t pss_kb;
};
std::vector<Sample> watch_rotation(pid_t pid, int changes, const Probe& probe, const char* who) {
  std::vector<Sample> samples;
  int seen = 0, last = -1;
  const auto start = Clock::now();
  auto last_change = Clock::now(), last_sample = Clock::now() - 1h;
  while (seen < changes) {
    const Rgb c = probe.read();
    for (int i = 0; i < static_cast<int>(kColours.size()); ++i) {
      if (i != last && testing_support::near(c, kColours[i], 6)) {
        if (last >= 0) ++seen;
        last = i;
        last_change = Clock::now();
      }
    }
    if (last >= 0 && seconds_since(last_sample) >= 10) {
      samples.push_back({seen, tree_pss_kb(pid)});
      last_sample = Clock::now();
      fmt::print("  {}: {} changes in {:.0f} s, PSS {:.1f} MB\n", who, seen, seconds_since(start),
                 samples.back().pss_kb / 1024.0);
      std::fflush(stdout);
    }
    if (!testing_support::running(pid) || seconds_since(last_change) > 60) return {};
    std::this_thread::sleep_for(5ms);
  }
  samples.push_back({seen, tree_pss_kb(pid)});
  return samples;
}

std::string rotation_page(const std::vector<std::string>& urls, int duration_seconds) {
  std::string list;
  for (const auto& u : urls) list += fmt::format("'{}',", u);
  // The stage's way: the next page in a new frame above the last, faded in 400 ms after its
  // load; the frame before the last goes. A page stays at least a second, or its fade would be
  // cut short.
  return fmt::format(R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
html, body {{ margin: 0; height: 100%; background: #000; overflow: hidden; }}
iframe {{ position: absolute; inset: 0; width: 100%; height: 100%; border: none; opacity: 0;
          transition: opacity 0.5s ease-in-out; }}
</style></head><body><script>
const urls = [{}];
let n = 0;
function next() {{
  const f = document.createElement('iframe');
  f.src = urls[n++ % urls.length];
  f.onload = () => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => {{ f.style.opacity = 1; }})), 400);
  document.body.appendChild(f);
  const frames = document.querySelectorAll('iframe');
  if (frames.length > 2) frames[0].remove();
}}
next();
setInterval(next, {});
</script></body></html>
)",
                     list, std::max(1000, duration_seconds * 1000 - 1000));
}

}  // namespace

int main(int argc, char** argv) {
  // A client that closes while an answer is written must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  const int changes = argc > 1 ? std::max(20, std::atoi(argv[1])) : 10000;
  const int bare_changes = argc > 2 ? std::max(20, std::atoi(argv[2])) : changes;
  const int duration_seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  if (!gdk_init_check(&argc, &argv)) {
    std::fputs("bench_memory: no X display (run it under scripts/with-xvfb)\n", stderr);
    return 1;
  }
  const Probe probe;
  testing_support::TempDir work;
  const auto video = make_video(work / "bench.webm");
  if (!video) {
    std::fputs("bench_memory: could not make the video with GStreamer\n", stderr);
    return 1;
  }
  const auto pages = slides();
  const int warm_up = std::min(50, changes / 10);

  // The player.
  std::vector<Sample> player;
  {
    auto s = scenario(pages, duration_seconds);
    s.files["libs/materials.json"] = R"([{"filename": "bench.svg", "hash": null}, {"filename": "bench.webm", "hash": null}])";
    s.files["libs/fonts.json"] = "[]";
    s.files["libs/bench.svg"] = kImage;
    s.files["libs/bench.webm"] = *video;
    fake_cms::FakeCms cms(std::move(s));
    if (!cms.start()) return 1;
    testing_support::PlayerHome home;
    write_env(home, cms.root_url());
    pid_t pid = 0;
    if (home.start({}, pid) != 0) return 1;
    fmt::print("player: {} slide changes\n", changes);
    player = watch_rotation(pid, changes, probe, "player");
    stop(pid);
    // A frozen web process is ended and its page loaded again: the rotation goes on, but it was
    // a fault worth seeing beside the figures.
    const std::string log = home.log();
    int hangs = 0;
    for (auto at = log.find("has not answered"); at != std::string::npos; at = log.find("has not answered", at + 1))
      ++hangs;
    if (hangs > 0) fmt::print("player: {} web process(es) ended for not answering, pages loaded again\n", hangs);
    if (player.empty()) {
      fmt::print(stderr, "bench_memory: the player's rotation stalled\n{}\n", log);
      return 1;
    }
  }

  // The bare program on the same pages.
  std::vector<Sample> bare;
  {
    testing_support::PageServer server;
    std::vector<std::string> urls;
    for (const auto& p : pages) {
      server.page("/s/" + p.file, p.page);
      urls.push_back("/s/" + p.file);
    }
    server.page("/libs/bench.svg", kImage, "image/svg+xml");
    server.page("/libs/bench.webm", *video, "video/webm");
    server.page("/rotate.html", rotation_page(urls, duration_seconds));
    // The player's views: "main" and the overlay window it keeps ready, hidden.
    const pid_t pid = start_bare(server.url("/rotate.html"), work / "bare.out", 1);
    if (pid == 0) return 1;
    fmt::print("bare WebKitGTK: {} slide changes\n", bare_changes);
    bare = watch_rotation(pid, bare_changes, probe, "bare");
    stop(pid);
    if (bare.empty()) {
      std::fputs("bench_memory: the bare program's rotation stalled\n", stderr);
      return 1;
    }
  }

  // One reading swings by up to a quarter with what the processes hold at that moment (a video
  // slide's buffers, a fade's two pages, a collection not yet run), for minutes at a time; so
  // each end is the mean over a tenth of the run (at least ten samples, one every ten seconds),
  // printed with its range.
  struct Window {
    double mean_mb, min_mb, max_mb;
    int from_changes, to_changes;
  };
  auto window_of = [](std::vector<Sample>::const_iterator from, std::vector<Sample>::const_iterator to) {
    Window w{0, 1e18, 0, from->changes, std::prev(to)->changes};
    for (auto it = from; it != to; ++it) {
      const double mb = static_cast<double>(it->pss_kb) / 1024.0;
      w.mean_mb += mb;
      w.min_mb = std::min(w.min_mb, mb);
      w.max_mb = std::max(w.max_mb, mb);
    }
    w.mean_mb /= static_cast<double>(std::distance(from, to));
    return w;
  };
  auto span_of = [](std::ptrdiff_t n) { return std::min(n, std::max<std::ptrdiff_t>(10, n / 10)); };
  auto after_warm_up = [](const std::vector<Sample>& v, int changes) {
    auto first = std::find_if(v.begin(), v.end(), [&](const Sample& s) { return s.changes >= changes; });
    return first == v.end() ? std::prev(v.end()) : first;
  };
  const auto player_from = after_warm_up(player, warm_up);
  const std::ptrdiff_t player_span = span_of(std::distance(player_from, player.cend()));
  const Window p0 = window_of(player_from, player_from + player_span);
  const Window p1 = window_of(player.cend() - player_span, player.cend());
  const auto bare_from = after_warm_up(bare, std::min(50, bare_changes / 10));
  const std::ptrdiff_t bare_span = span_of(std::distance(bare_from, bare.cend()));
  const Window b1 = window_of(bare.cend() - bare_span, bare.cend());
  auto text = [](const Window& w) {
    return fmt::format("{:.1f} MB ({:.1f}-{:.1f}, changes {}-{})", w.mean_mb, w.min_mb, w.max_mb, w.from_changes,
                       w.to_changes);
  };
  const double drift = (p1.mean_mb - p0.mean_mb) / p0.mean_mb * 100;
  fmt::print("player PSS, mean of {} samples: start {}, end {}, drift {:+.1f} % (target < 5 %)\n", player_span,
             text(p0), text(p1), drift);
  fmt::print("bare WebKitGTK PSS at its end, mean of {} samples: {}; player/bare {:.2f} (target <= 1.1)\n",
             bare_span, text(b1), p1.mean_mb / b1.mean_mb);
  return 0;
}
