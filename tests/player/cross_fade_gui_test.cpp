// The real player paired with the fake CMS, whose playlist holds two messages of plain colours:
// once synced, "main" plays them in turn, each fading in over the other, and the screen shows
// nothing but the two colours and their blends from the first slide on (no blank page between).
// And when a message's page hangs the player page, or its web process dies each time it shows,
// the slide held is that one and the other plays on in its place.
//
// The screen is read a pixel at a time, so a fade of half a second is seen as it runs. Nothing
// is timed: the rotation goes on, and the test watches (within a bound) until it has seen a fade
// from the first colour to the second and one back.

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_cms/fake_cms.h"
#include "support/eventually.h"
#include "support/gui.h"
#include "support/player_home.h"
#include "support/process.h"
#include "support/screen_probe.h"
#include "util/digest.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Rgb;
using testing_support::Shade;

constexpr Rgb kFirst{230, 60, 20};
constexpr Rgb kSecond{20, 90, 230};
constexpr std::int64_t kCategory = 3;

// A composition of one plain colour. Like a legacy template it tells the bridge when it is
// ready to be shown, when the page has a bridge to tell; then it runs `more`.
std::string colour_page(Rgb c, std::string_view more = "") {
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>colour</title>\n"
      "<style>html, body {{ margin: 0; height: 100%; background: rgb({}, {}, {}); }}</style></head>\n"
      "<body><script>\n"
      "if (typeof window.require === 'function') {{\n"
      "  try {{ window.require('electron').ipcRenderer.send('ready-to-show-template'); }} catch (e) {{}}\n"
      "}}\n{}\n"
      "</script></body></html>\n",
      c.r, c.g, c.b, more);
}

// Shown on the screen (not while pre-rendered), the page's script never returns from a timer
// that many ms after it ran.
std::string spin_after(int ms) {
  return fmt::format("if (!/[?&]_render=1/.test(location.search)) setTimeout(function () {{ for (;;) {{}} }}, {});", ms);
}

// Which message's page spins (0: the first, 1: the second), how long after it ran.
struct Spin {
  int message = 0;
  int after_ms = 500;
  // Instead of spinning, the script to run (on the screen, not while pre-rendered).
  std::string script = {};
};

json message(std::int64_t id, int sort, std::int64_t composition, const std::string& file, const std::string& page) {
  return {{"Id", id},
          {"Name", file},
          {"Text", ""},
          {"Duration", 4},
          {"SortOrder", sort},
          {"IsPublished", true},
          {"MessageContentType", "Html"},
          {"Composition", {{"Id", composition}, {"Name", file}, {"FileName", file}, {"Hash", util::md5_hex(page)}}},
          {"Attachments", json::array()},
          {"MessageCategory", {{"Id", kCategory}, {"Name", "Colours"}}}};
}

// play_all false: the category plays one message per round, so every step wraps and the list
// is derived again with the other message.
fake_cms::Scenario two_colours(bool play_all, std::optional<Spin> spin = std::nullopt) {
  fake_cms::Scenario s;
  s.codes = {"FADE042"};
  s.enable_after_polls = 1;
  s.new_player = {{"Name", "Fade screen"}, {"CustomerId", 1},      {"RestartCron", "0 0 5 * * *"},
                  {"PlaylistCheckTimeout", 60}, {"EnableLogs", false}, {"EnableUpdates", false}};
  s.playlist = {
      {"Id", 1},
      {"Name", "Colours"},
      {"ModifiedOn", "2024-01-01T00:00:00"},
      {"PlaylistItems",
       {{{"Id", 1},
         {"SortOrder", 1},
         {"MessageCategory", {{"Id", kCategory}, {"Name", "Colours"}, {"PlayAllMessages", play_all}, {"SortOrder", 1}}}}}},
      {"CustomerPlayer",
       {{"Id", 1},
        {"Name", "Fade customer"},
        {"MessageCategories", {{{"Id", kCategory}, {"Name", "Colours"}, {"PlayAllMessages", play_all}}}},
        {"PublishCategories", json::array()},
        {"PubFrequency", 0},
        {"ModuleDuration", 30}}}};
  auto script = [&](int message) {
    if (!spin || spin->message != message) return std::string();
    if (!spin->script.empty()) return "if (!/[?&]_render=1/.test(location.search)) {" + spin->script + "}";
    return spin_after(spin->after_ms);
  };
  const std::string first = colour_page(kFirst, script(0)), second = colour_page(kSecond, script(1));
  s.files["html-template/first.html"] = first;
  s.files["html-template/second.html"] = second;
  s.category_messages[std::to_string(kCategory)] =
      json::array({message(301, 1, 31, "first.html", first), message(302, 2, 32, "second.html", second)});
  return s;
}

// Whether 127.0.0.1:9443 could be bound now. Slide addresses name that port: while another
// program holds it, the player's frames would load that program's pages.
bool slide_port_free() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9443);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return free;
}

// The web processes of the player.
std::vector<pid_t> web_processes(pid_t player) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == player && line.substr(open + 1, close - open - 1) == "WebKitWebProces") out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Ends every web process of the player, as the kernel's out-of-memory killer ends the one of a
// page that takes all memory; how many.
int kill_web_processes(pid_t player) {
  int killed = 0;
  for (pid_t pid : web_processes(player)) killed += ::kill(pid, SIGKILL) == 0;
  return killed;
}

class PlayerOnScreen : public testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string context() const { return "\n--- log ---\n" + home_.log() + "\n--- output ---\n" + home_.output(); }

  // Starts the player on the fake CMS's scenario.
  void start(fake_cms::FakeCms& cms) {
    testing_support::gui_init();
    ASSERT_TRUE(cms.start());
    std::filesystem::create_directories(home_.data_dir());
    std::ofstream(home_.data_dir() / ".env") << "BASE_URL=" << cms.root_url() << "\nCMS_URL=" << cms.root_url()
                                             << "\nQV_AUTOSTART=false\n";
    ASSERT_TRUE(testing_support::eventually(slide_port_free, 60s)) << "127.0.0.1:9443 is held by another program";
    ASSERT_EQ(home_.start({}, pid_), 0);
  }

  // Two places of the slide, clear of the page's corner pills.
  std::pair<Rgb, Rgb> sample() const {
    GdkWindow* root = gdk_get_default_root_window();
    const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    auto a = testing_support::screen_pixel(w / 3, h / 3), b = testing_support::screen_pixel(2 * w / 3, 2 * h / 3);
    return std::pair{a.value_or(Rgb{-1, -1, -1}), b.value_or(Rgb{-1, -1, -1})};
  }

  testing_support::PlayerHome home_{"SCREEN_SETTINGS"};
  pid_t pid_ = 0;
};

class CrossFade : public PlayerOnScreen, public testing::WithParamInterface<bool> {};

TEST_P(CrossFade, TwoSlidesOfTheSyncedPlaylistFadeIntoEachOtherOnScreen) {
  fake_cms::FakeCms cms(two_colours(GetParam()));
  ASSERT_NO_FATAL_FAILURE(start(cms));
  auto shade = [](Rgb c) { return testing_support::shade_of(c, kFirst, kSecond); };
  const std::string shots = ORV_BUILD_DIR "/cross_fade_gui_test";

  // Pairing, the first sync and the page: the first message's colour comes up.
  bool shown = false;
  for (auto end = std::chrono::steady_clock::now() + 120s; !shown && std::chrono::steady_clock::now() < end;) {
    shown = shade(sample().first) == Shade::from;
    if (!shown) {
      ASSERT_TRUE(testing_support::running(pid_)) << context();
      std::this_thread::sleep_for(20ms);
    }
  }
  testing_support::grab_screen(shots + "_first.png");
  ASSERT_TRUE(shown) << "the first slide never showed; see " << shots << "_first.png" << context();

  // From here on every reading is one of the two colours or a blend of them. Watch until a fade
  // each way has been seen: a pure colour, blends, then the other pure colour.
  Shade last_pure = Shade::from;
  int blends = 0;
  bool faded_to_second = false, faded_to_first = false, saved_blend = false;
  std::string trail = "first";  // runs of readings at the first place, for the failure message
  Shade trail_shade = Shade::from;
  int trail_run = 1;
  for (auto end = std::chrono::steady_clock::now() + 90s;
       !(faded_to_second && faded_to_first) && std::chrono::steady_clock::now() < end;) {
    const auto [at, also] = sample();
    const Shade s = shade(at), s2 = shade(also);
    if (s == trail_shade) {
      ++trail_run;
    } else {
      trail += fmt::format("x{} {}", trail_run, testing_support::shade_name(s));
      trail_shade = s;
      trail_run = 1;
    }
    if (s == Shade::other || s2 == Shade::other) {
      testing_support::grab_screen(shots + "_other.png");
      // What came after it, for the message.
      for (auto more = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < more;) {
        const Rgb c = sample().first;
        if (trail.size() < 4000) trail += " " + c.text();
        std::this_thread::sleep_for(50ms);
      }
      FAIL() << "neither slide colour nor a blend: " << at.text() << " and " << also.text() << " (see " << shots
             << "_other.png)\nreadings: " << trail << context();
    }
    if (s == Shade::blend) {
      ++blends;
      if (!saved_blend) {
        testing_support::grab_screen(shots + "_blend.png");
        saved_blend = true;
      }
    } else if (s != last_pure) {
      if (blends > 0) (s == Shade::to ? faded_to_second : faded_to_first) = true;
      if (s == Shade::to) testing_support::grab_screen(shots + "_second.png");
      last_pure = s;
      blends = 0;
    } else {
      blends = 0;  // a blend that went back is no fade from one slide to the other
    }
    ASSERT_TRUE(testing_support::running(pid_)) << context();
    std::this_thread::sleep_for(2ms);
  }
  trail += fmt::format("x{}", trail_run);
  EXPECT_TRUE(faded_to_second) << "no fade from the first slide to the second\nreadings: " << trail << context();
  EXPECT_TRUE(faded_to_first) << "no fade from the second slide back to the first\nreadings: " << trail << context();
}

// A message's page that never returns from a timer, at several moments of its showing (4 s,
// the next slide announced after 3 s and faded in over it): the slide held is the one that hung,
// named alone, and the other plays on in its place, on screen for its 4 s and on after it.
struct HangCase {
  const char* name;
  Spin spin;
  int hangs;         // times the web process of "main" is ended for it
  std::int64_t held;
  std::int64_t next;
};

class HungSlide : public PlayerOnScreen, public testing::WithParamInterface<HangCase> {};

TEST_P(HungSlide, TheSlideThatHungThePageIsHeldOutAndTheOtherPlaysInItsPlace) {
  const HangCase& c = GetParam();
  fake_cms::FakeCms cms(two_colours(true, c.spin));
  ASSERT_NO_FATAL_FAILURE(start(cms));
  const std::string shots = fmt::format(ORV_BUILD_DIR "/hung_slide_gui_test_{}", c.name);
  auto count = [&](std::string_view needle) {
    const std::string log = home_.log();
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  if (c.held == 0) {
    // Both ran: neither is held, and they play apart from then on, each in turn.
    ASSERT_TRUE(testing_support::eventually([&] { return count("neither is held") > 0 || !testing_support::running(pid_); },
                                            240s))
        << context();
    for (Shade next : {Shade::to, Shade::from, Shade::to, Shade::from})
      ASSERT_TRUE(testing_support::eventually(
          [&] {
            const auto [a, b] = sample();
            return testing_support::shade_of(a, kFirst, kSecond) == next && testing_support::shade_of(b, kFirst, kSecond) == next;
          },
          60s, 20ms))
          << testing_support::shade_name(next) << context();
    EXPECT_EQ(count("web process of window main has not answered"), static_cast<std::size_t>(c.hangs)) << context();
    EXPECT_EQ(count("held out of the rotation"), 0u) << context();
    return;
  }
  const std::string held = fmt::format("slide {} hung the player page: held out of the rotation", c.held);
  // Pairing, the first sync, the first slide, and the watchdog's 30 s, once or twice.
  ASSERT_TRUE(testing_support::eventually([&] { return count(held) > 0 || !testing_support::running(pid_); }, 240s))
      << context();
  ASSERT_EQ(count(held), 1u) << context();
  EXPECT_EQ(count(fmt::format("slide {} is next", c.next)), 1u) << context();

  const Rgb stays = c.next == 301 ? kFirst : kSecond, other = c.next == 301 ? kSecond : kFirst;
  auto next_shown = [&] {
    const auto [a, b] = sample();
    return testing_support::shade_of(a, other, stays) == Shade::to && testing_support::shade_of(b, other, stays) == Shade::to;
  };
  const bool shown = testing_support::eventually(next_shown, 60s, 20ms);
  testing_support::grab_screen(shots + "_next.png");
  ASSERT_TRUE(shown) << "the other slide never showed; see " << shots << "_next.png" << context();

  // Three of its durations, each ending in its own cross-fade into itself: nothing else shows.
  for (auto end = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < end;) {
    if (!next_shown()) {
      testing_support::grab_screen(shots + "_other.png");
      FAIL() << "the screen left the slide shown next: " << sample().first.text() << " (see " << shots
             << "_other.png)" << context();
    }
    ASSERT_TRUE(testing_support::running(pid_)) << context();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count("web process of window main has not answered"), static_cast<std::size_t>(c.hangs)) << context();
  EXPECT_EQ(count("hung the player page: held out"), 1u) << context();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, HungSlide,
    testing::Values(
        // Alone on screen.
        HangCase{"shown", {0, 500}, 1, 301, 302},
        // As the next slide is put in and fades in over it: either could have, so neither is held,
        // and from then on each comes in alone, with a cut, so it no longer runs then.
        HangCase{"fading_out", {0, 3100}, 1, 0, 0},
        // Right after its own page loaded, while it fades in over the first: it hangs again alone.
        HangCase{"fading_in", {1, 200}, 2, 302, 301}),
    [](const testing::TestParamInfo<HangCase>& info) { return info.param.name; });

// A page that would stop long after its own showing has ended never runs then: its frame was
// unloaded once the next slide had faded in over it, so the rotation goes on untouched.
TEST_F(PlayerOnScreen, APageThatWouldStopAfterItsShowingNeverStopsThePlayer) {
  fake_cms::FakeCms cms(two_colours(true, Spin{0, 10000}));
  ASSERT_NO_FATAL_FAILURE(start(cms));
  auto seen = [&](Shade colour) {
    return [&, colour] {
      const auto [a, b] = sample();
      return testing_support::shade_of(a, kFirst, kSecond) == colour && testing_support::shade_of(b, kFirst, kSecond) == colour;
    };
  };
  ASSERT_TRUE(testing_support::eventually(seen(Shade::from), 180s, 20ms)) << context();
  // Past the moment it would stop, and past the watchdog's 30 s after it: both still take turns.
  std::this_thread::sleep_for(40s);
  EXPECT_TRUE(testing_support::eventually(seen(Shade::to), 10s, 20ms)) << context();
  EXPECT_TRUE(testing_support::eventually(seen(Shade::from), 10s, 20ms)) << context();
  ASSERT_TRUE(testing_support::running(pid_)) << context();
  EXPECT_EQ(home_.log().find("has not answered"), std::string::npos) << context();
  EXPECT_EQ(home_.log().find("hung the player page"), std::string::npos) << context();
}

// The web process of the player page dies each time the first message shows (its colour, or a
// fade towards it, on screen), or only the first time: at most three crashes hold it and the second
// plays on alone, nothing else on screen; a single crash holds nothing, the page goes on with the
// second message, and the first plays again when its turn comes.
class CrashedSlide : public PlayerOnScreen {
 protected:
  std::size_t count(std::string_view needle) const {
    const std::string log = home_.log();
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  bool showing(Shade colour) const {
    const auto [a, b] = sample();
    return testing_support::shade_of(a, kFirst, kSecond) == colour && testing_support::shade_of(b, kFirst, kSecond) == colour;
  }
  bool first_coming() const {
    const Shade s = testing_support::shade_of(sample().first, kFirst, kSecond);
    return s == Shade::from || s == Shade::blend;
  }
  // Kills the page's web process and waits until the player has taken up the crash.
  void crash() {
    const std::size_t before = count("web process of window main crashed");
    ASSERT_GT(kill_web_processes(pid_), 0);
    ASSERT_TRUE(testing_support::eventually([&] { return count("web process of window main crashed") > before; }, 30s))
        << context();
  }
  static constexpr std::string_view kHeld = "slide 301 crashed the player page's web process at two showings in a row";
};

TEST_F(CrashedSlide, APageKilledEachTimeItShowsIsHeldWithinThreeCrashesAndTheOtherPlays) {
  fake_cms::FakeCms cms(two_colours(true));
  ASSERT_NO_FATAL_FAILURE(start(cms));
  const std::string shots = ORV_BUILD_DIR "/crashed_slide_gui_test";
  int crashes = 0;
  for (auto end = std::chrono::steady_clock::now() + 240s; count(kHeld) == 0 && std::chrono::steady_clock::now() < end;) {
    ASSERT_TRUE(testing_support::running(pid_)) << context();
    if (!first_coming()) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(crash());
    ++crashes;
    // The page loaded again goes on with the second message.
    ASSERT_TRUE(testing_support::eventually([&] { return count(kHeld) > 0 || showing(Shade::to); }, 60s, 20ms))
        << context();
  }
  ASSERT_EQ(count(kHeld), 1u) << context();
  // A crash inside the fade names both: the two then play apart, and two more crashes of the
  // first alone hold it.
  EXPECT_LE(crashes, 3);
  EXPECT_GE(count("is next"), static_cast<std::size_t>(crashes)) << context();

  const bool shown = testing_support::eventually([&] { return showing(Shade::to); }, 60s, 20ms);
  testing_support::grab_screen(shots + "_next.png");
  ASSERT_TRUE(shown) << "the other slide never showed; see " << shots << "_next.png" << context();
  // Three of its durations, each ending in its own cross-fade into itself: nothing else shows.
  for (auto end = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < end;) {
    if (!showing(Shade::to)) {
      testing_support::grab_screen(shots + "_other.png");
      FAIL() << "the screen left the slide shown next: " << sample().first.text() << " (see " << shots << "_other.png)"
             << context();
    }
    ASSERT_TRUE(testing_support::running(pid_)) << context();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count("web process of window main crashed"), static_cast<std::size_t>(crashes)) << context();
}

TEST_F(CrashedSlide, OneCrashOfASlideThatThenPlaysHoldsNothing) {
  fake_cms::FakeCms cms(two_colours(true));
  ASSERT_NO_FATAL_FAILURE(start(cms));
  ASSERT_TRUE(testing_support::eventually([&] { return showing(Shade::from); }, 180s, 20ms)) << context();
  ASSERT_NO_FATAL_FAILURE(crash());
  // On with the second message, then the first again in its turn, to its end and once more.
  for (Shade next : {Shade::to, Shade::from, Shade::to, Shade::from})
    ASSERT_TRUE(testing_support::eventually([&] { return showing(next); }, 60s, 20ms))
        << testing_support::shade_name(next) << context();
  ASSERT_TRUE(testing_support::running(pid_)) << context();
  EXPECT_EQ(count("the player page's web process crashed while slide 301 ran; slide 302 is next"), 1u) << context();
  EXPECT_EQ(count("held out of the rotation until"), 0u) << context();
  EXPECT_EQ(count("web process of window main crashed"), 1u) << context();
}

// The web process dies at one showing in three of the first message, alone on screen: each
// crash is followed by clean showings, yet the third holds it, and the second plays on.
TEST_F(CrashedSlide, APageKilledAtOneShowingInThreeIsHeldAtItsThirdCrash) {
  fake_cms::FakeCms cms(two_colours(true));
  ASSERT_NO_FATAL_FAILURE(start(cms));
  constexpr std::string_view held = "slide 301 crashed the player page's web process at 3 of its last 7 showings";
  Shade last = Shade::other;
  int showings = 0, crashes = 0;
  for (auto end = std::chrono::steady_clock::now() + 300s; count(held) == 0 && std::chrono::steady_clock::now() < end;) {
    ASSERT_TRUE(testing_support::running(pid_)) << context();
    if (showing(Shade::to)) {
      last = Shade::to;
    } else if (showing(Shade::from) && last != Shade::from) {
      last = Shade::from;
      if (++showings % 3 == 1) {
        // Past its fade in, once the slide before has been unloaded: it runs alone.
        std::this_thread::sleep_for(1000ms);
        ASSERT_NO_FATAL_FAILURE(crash());
        ++crashes;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(count(held), 1u) << context();
  EXPECT_EQ(crashes, 3) << context();
  EXPECT_EQ(count("neither is held"), 0u) << context();
  ASSERT_TRUE(testing_support::eventually([&] { return showing(Shade::to); }, 60s, 20ms)) << context();
}

// A storm of crashes that strikes whatever shows, every few seconds: slides are held while
// another can play, never the last, so a colour stays on screen, never "no content".
TEST_F(CrashedSlide, ACrashStormKeepsASlidePlaying) {
  fake_cms::FakeCms cms(two_colours(true));
  ASSERT_NO_FATAL_FAILURE(start(cms));
  auto colour = [&] { return showing(Shade::from) || showing(Shade::to); };
  ASSERT_TRUE(testing_support::eventually(colour, 180s, 20ms)) << context();
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(1000ms);
    ASSERT_NO_FATAL_FAILURE(crash());
    // The page loaded again shows its slide.
    const std::size_t crashed_at = home_.log().rfind("web process of window main crashed");
    ASSERT_TRUE(testing_support::eventually(
        [&] { return home_.log().find("renderer ready", crashed_at) != std::string::npos && colour(); }, 30s, 20ms))
        << "crash " << i << context();
  }
  EXPECT_EQ(count("held out of the rotation until"), 1u) << context();
  EXPECT_GE(count("not held, as no other slide can play"), 1u) << context();
  EXPECT_EQ(count("none of the list is left"), 0u) << context();
  EXPECT_EQ(count("no slide is left"), 0u) << context();
  EXPECT_TRUE(testing_support::eventually(colour, 30s, 20ms)) << context();
}

// A crash inside a fade names both slides: they then come in alone, with a cut, and the screen
// stays black until the new page has painted, never white; once each has played alone twice,
// they fade into each other again. The start, and the page loaded again after the crash, open
// on black, never white.
TEST_F(CrashedSlide, AFaultInsideAFadeNeverShowsWhiteAndThePairFadesAgain) {
  fake_cms::FakeCms cms(two_colours(true));
  ASSERT_NO_FATAL_FAILURE(start(cms));
  const std::string shots = ORV_BUILD_DIR "/fault_in_fade_gui_test";
  // White: a web view or frame that has not painted; neither slide nor any screen of the player.
  auto white = [](Rgb c) { return c.r >= 235 && c.g >= 235 && c.b >= 235; };
  std::string whites;
  auto read = [&] {
    const auto [a, b] = sample();
    if ((white(a) || white(b)) && whites.size() < 2000) {
      if (whites.empty()) testing_support::grab_screen(shots + "_white.png");
      whites += " " + a.text() + "/" + b.text();
    }
    return testing_support::shade_of(a, kFirst, kSecond);
  };
  // The start, until the first colour.
  bool first = false;
  for (auto end = std::chrono::steady_clock::now() + 180s; !first && std::chrono::steady_clock::now() < end;) {
    first = read() == Shade::from;
    ASSERT_TRUE(testing_support::running(pid_)) << context();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(first) << context();
  ASSERT_EQ(whites, "") << "white at the start (see " << shots << "_white.png)" << context();

  // Killed while one fades into the other (a blend on screen); a kill that lands as the fade has
  // just ended names one slide only, and is tried again at a later fade.
  for (int tries = 0; tries < 4 && count("neither is held") == 0; ++tries) {
    bool blend = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !blend && std::chrono::steady_clock::now() < end;) {
      blend = read() == Shade::blend;
      if (!blend) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(blend) << "no fade seen" << context();
    const std::size_t crashes = count("web process of window main crashed");
    ASSERT_GT(kill_web_processes(pid_), 0);
    // The page loaded again opens on black too: the screen is read all along.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         count("web process of window main crashed") == crashes && std::chrono::steady_clock::now() < end;) {
      read();
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(count("web process of window main crashed"), crashes) << context();
  }
  ASSERT_EQ(count("neither is held"), 1u) << context();

  // A minute of rotation: never white, and a fade again once suspicion has ended.
  int blends = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    blends += read() == Shade::blend;
    ASSERT_TRUE(testing_support::running(pid_)) << context();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(whites, "") << "white on screen (see " << shots << "_white.png)" << context();
  EXPECT_GT(blends, 2) << "the two never faded into each other again" << context();
  EXPECT_EQ(count("held out of the rotation until"), 0u) << context();
}

// A lone pin (the second colour) over a playlist of the first: its web process dies each time it
// shows, the second time soon after the page loaded again and put it in. It is held at that
// second crash, and the playlist under it plays.
class CrashedPin : public CrashedSlide, public testing::WithParamInterface<int> {};

TEST_P(CrashedPin, IsHeldAtItsSecondCrashSoonAfterThePageLoadedAgain) {
  fake_cms::Scenario s = two_colours(true);
  const std::string pin_page = colour_page(kSecond);
  json pin = message(401, 1, 41, "second.html", pin_page);
  pin["IsPinned"] = true;
  pin["Duration"] = 8;
  s.pinned = json::array({pin});
  s.category_messages[std::to_string(kCategory)] = json::array({s.category_messages[std::to_string(kCategory)][0]});
  fake_cms::FakeCms cms(std::move(s));
  ASSERT_NO_FATAL_FAILURE(start(cms));
  constexpr std::string_view held = "slide 401 crashed the player page's web process at two showings in a row";
  // Alone on the screen, well past its fade in.
  ASSERT_TRUE(testing_support::eventually([&] { return showing(Shade::to); }, 180s, 20ms)) << context();
  std::this_thread::sleep_for(1500ms);
  ASSERT_NO_FATAL_FAILURE(crash());
  // The page loaded again asks for its slide once it is ready, and shows the pin at once.
  const std::size_t crashed_at = home_.log().rfind("web process of window main crashed");
  ASSERT_TRUE(testing_support::eventually(
      [&] { return home_.log().find("renderer ready", crashed_at) != std::string::npos && showing(Shade::to); }, 60s,
      20ms))
      << context();
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  ASSERT_NO_FATAL_FAILURE(crash());
  ASSERT_TRUE(testing_support::eventually([&] { return count(held) > 0; }, 30s, 20ms)) << context();
  EXPECT_TRUE(testing_support::eventually([&] { return showing(Shade::from); }, 60s, 20ms)) << context();
  EXPECT_EQ(count("web process of window main crashed"), 2u) << context();
}

INSTANTIATE_TEST_SUITE_P(AfterTheReload, CrashedPin, testing::Values(500, 2000),
                         [](const testing::TestParamInfo<int>& info) { return fmt::format("ms{}", info.param); });

// A message whose page asks for every dialog and prints at each showing: nothing but the two
// colours ever shows (WebKit's grey dialog box over a dimmed screen would be neither), the
// rotation goes on with its fades, and the log tells each kind once.
TEST_F(PlayerOnScreen, ASlidesDialogsNeverShowAndTheRotationGoesOn) {
  const std::string asks = "alert('ok?'); confirm('sure?'); prompt('name?'); print();";
  fake_cms::FakeCms cms(two_colours(true, Spin{1, 0, asks}));
  ASSERT_NO_FATAL_FAILURE(start(cms));
  const std::string shots = ORV_BUILD_DIR "/dialog_slide_gui_test";
  auto shade = [&](const Rgb& c) { return testing_support::shade_of(c, kFirst, kSecond); };
  ASSERT_TRUE(testing_support::eventually([&] { return shade(sample().first) == Shade::from; }, 180s, 20ms)) << context();
  // Two rounds of both, each colour coming back after the other.
  int turns = 0;
  Shade last = Shade::from;
  for (auto end = std::chrono::steady_clock::now() + 60s; turns < 4 && std::chrono::steady_clock::now() < end;) {
    const auto [a, b] = sample();
    if (shade(a) == Shade::other || shade(b) == Shade::other) {
      testing_support::grab_screen(shots + "_other.png");
      FAIL() << "neither colour nor a blend: " << a.text() << " (see " << shots << "_other.png)" << context();
    }
    if (shade(a) != Shade::blend && shade(a) == shade(b) && shade(a) != last) {
      last = shade(a);
      ++turns;
    }
    ASSERT_TRUE(testing_support::running(pid_)) << context();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(turns, 4) << context();
  const std::string log = home_.log();
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  for (const char* line : {"asked for a dialog (alert) saying \"ok?\"", "asked for a dialog (confirm) saying \"sure?\"",
                           "asked for a dialog (prompt) saying \"name?\"", "asked to print: refused"})
    EXPECT_EQ(count(line), 1u) << line << context();
  EXPECT_EQ(count("has not answered"), 0u) << context();
}

// How many threads a process runs (0 once it is gone).
int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
}

// The player page's web process dies early, before the page is up: the page is
// loaded again from its address, and the screen is back within 30 s.
TEST_F(PlayerOnScreen, AWebProcessKilledBeforeThePageIsUpIsRecovered) {
  fake_cms::FakeCms cms(two_colours(true));
  ASSERT_NO_FATAL_FAILURE(start(cms));
  // Killed once the process runs its threads: a kill while WebKit still waits for its pid aborts
  // the player ("readPIDFromPeer"), which only the designed restart answers. Only the first one,
  // "main"'s: the overlay's may be starting then. On a fast machine the page may already be up by
  // then: the player starts again and the kill comes sooner, waiting for fewer threads.
  bool early = false;
  for (int threads : {6, 4, 3}) {
    const std::size_t from = home_.log().size();
    std::vector<pid_t> first;
    ASSERT_TRUE(testing_support::eventually([&] { return !(first = web_processes(pid_)).empty(); }, 30s, 1ms))
        << context();
    const pid_t page = *std::ranges::min_element(first);
    ASSERT_TRUE(testing_support::eventually([&] { return threads_of(page) >= threads; }, 30s, 1ms)) << context();
    if (home_.log().find("renderer ready", from) == std::string::npos) {
      ASSERT_EQ(::kill(page, SIGKILL), 0) << context();
      early = true;
      break;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    ASSERT_EQ(home_.start({}, pid_), 0);
  }
  ASSERT_TRUE(early) << "the player page was up before its web process ran " << context();
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const std::string log = home_.log();
        const auto crashed = log.find("web process of window main crashed");
        return crashed != std::string::npos && log.find("renderer ready", crashed) != std::string::npos;
      },
      30s, 20ms))
      << context();
  ASSERT_TRUE(testing_support::eventually(
      [&] { return testing_support::shade_of(sample().first, kFirst, kSecond) == Shade::from; }, 120s, 20ms))
      << context();
  ASSERT_TRUE(testing_support::running(pid_)) << context();
}

INSTANTIATE_TEST_SUITE_P(Categories, CrossFade, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "PlayAll" : "OneAtATime"; });

}  // namespace
