// Cold start to the first slide on screen: build/orvanteel on a warm mirror with its CMS out of
// reach, beside the bare WebKitGTK program (bench_bare_webview) showing the same slide page.
//   scripts/with-xvfb build/bench/bench_first_slide [runs (5)]
// The mirror is made once by pairing and syncing with the fake CMS; each run then starts the
// player on a fresh copy whose ".env" names a closed port. A run ends when the slide's colour is
// on the screen. Prints the median of each and the ratio (target <= 1.2).

#include <csignal>
#include <cstdlib>

#include "bench/page_bench.h"
#include "fake_cms/fake_cms.h"
#include "support/gui.h"
#include "support/temp_dir.h"

using namespace page_bench;
using namespace std::chrono_literals;

namespace {

constexpr Rgb kSlide{40, 160, 90};

// Seconds from the start of pid (started at t0) to the slide on screen; nothing when it does
// not come within a minute.
std::optional<double> time_to_slide(pid_t pid, Clock::time_point t0, const Probe& probe) {
  const bool shown = watch(pid, [&] { return testing_support::near(probe.read(), kSlide, 6); }, 60s, 1ms);
  const double took = seconds_since(t0);
  stop(pid);
  if (!shown) return std::nullopt;
  return took;
}

bool screen_clear(const Probe& probe) {
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (!testing_support::near(probe.read(), kSlide, 6)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that closes while an answer is written must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!gdk_init_check(&argc, &argv)) {
    std::fputs("bench_first_slide: no X display (run it under scripts/with-xvfb)\n", stderr);
    return 1;
  }
  const Probe probe;
  const std::string page = colour_page(kSlide);

  // The warm mirror: paired, synced, the slide shown once.
  testing_support::TempDir mirror;
  {
    fake_cms::FakeCms cms(scenario({{"slide.html", page}}, 10));
    if (!cms.start()) return 1;
    testing_support::PlayerHome home;
    write_env(home, cms.root_url());
    pid_t pid = 0;
    if (home.start({}, pid) != 0) return 1;
    if (!time_to_slide(pid, Clock::now(), probe)) {
      fmt::print(stderr, "bench_first_slide: the first sync never showed the slide\n{}\n", home.log());
      return 1;
    }
    fs::copy(home.data_dir(), mirror.path() / "data", fs::copy_options::recursive);
  }
  std::ofstream(mirror.path() / "data" / ".env") << "BASE_URL=http://127.0.0.1:9/\nCMS_URL=http://127.0.0.1:9/\n"
                                                   "QV_AUTOSTART=false\n";

  testing_support::PageServer server;
  server.page("/slide.html", page);

  std::vector<double> player, bare;
  for (int i = 0; i < runs; ++i) {
    std::size_t busy = 0;
    {
      testing_support::PlayerHome home;
      fs::create_directories(home.data_dir().parent_path());
      fs::copy(mirror.path() / "data", home.data_dir(), fs::copy_options::recursive);
      if (!screen_clear(probe)) return 1;
      pid_t pid = 0;
      const auto t0 = Clock::now();
      if (home.start({}, pid) != 0) return 1;
      auto took = time_to_slide(pid, t0, probe);
      if (!took) {
        fmt::print(stderr, "bench_first_slide: player run {} showed no slide\n{}\n", i + 1, home.log());
        return 1;
      }
      player.push_back(*took);
      // Another program on this machine holding the slide port delays the player by whole seconds.
      busy = testing_support::lines_with(home.log(), "port 9443 busy").size();
    }
    {
      testing_support::TempDir out;
      if (!screen_clear(probe)) return 1;
      const auto t0 = Clock::now();
      const pid_t pid = start_bare(server.url("/slide.html"), out / "bare.out");
      if (pid == 0) return 1;
      auto took = time_to_slide(pid, t0, probe);
      if (!took) {
        fmt::print(stderr, "bench_first_slide: bare run {} showed no slide\n", i + 1);
        return 1;
      }
      bare.push_back(*took);
    }
    fmt::print("run {}: player {:.3f} s{}, bare WebKitGTK {:.3f} s\n", i + 1, player.back(),
               busy ? fmt::format(" (slide port busy {} times)", busy) : std::string(), bare.back());
  }
  const double p = median(player), b = median(bare);
  fmt::print("first slide on screen, median of {} runs: player {:.3f} s, bare WebKitGTK {:.3f} s, ratio {:.2f} "
             "(target <= 1.2)\n",
             runs, p, b, p / b);
  return 0;
}
