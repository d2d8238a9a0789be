#include "playback/hang_hold.h"

#include <atomic>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "playback/playlist.h"
#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/manual_sleeper.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

const util::SysTime kStart = sys_days{2025y / March / 5} + 12h;

struct HangHold : ::testing::Test {
  testing_support::TempDir slides;
  app::Playlist playlist;

  // A message slide of the local server, its page on disk (written when missing).
  app::Slide slide(const std::string& id) {
    fs::create_directories(slides / id);
    if (!fs::exists(slides / id / (id + ".html"))) std::ofstream(slides / id / (id + ".html")) << "<p>" << id << "</p>";
    return {.id = id, .url = fmt::format("http://127.0.0.1:9443/{}/{}.html?id={}", id, id, id), .duration_ms = 10000};
  }
  void install(const std::vector<std::string>& ids, std::size_t current) {
    std::vector<app::Slide> list;
    for (const auto& id : ids) list.push_back(slide(id));
    playback::playlist_replace(playlist, std::move(list));
    playlist.with([&](app::SlideList& l) { l.index = current; });
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : playback::playlist_view(playlist).slides) out.push_back(s.id);
    return out;
  }
  std::optional<std::string> current() {
    auto c = playback::playlist_current(playlist);
    return c ? std::optional(c->id) : std::nullopt;
  }
  std::optional<std::string> hold(util::SysTime at = kStart) {
    auto out = playback::hold_out_current(playlist, slides.path(), at);
    return out ? std::optional(out->held.id) : std::nullopt;
  }
};

struct HoldCase {
  std::vector<std::string> list;
  std::size_t current;
  std::vector<std::string> after;
  std::optional<std::string> next;
};

TEST_F(HangHold, TheCurrentSlideLeavesTheListAndTheOneAfterItIsCurrent) {
  const std::vector<HoldCase> cases = {
      {{"1", "2", "3"}, 1, {"1", "3"}, "3"},
      {{"1", "2", "3"}, 2, {"1", "2"}, "1"},  // the last one: the cursor wraps
      {{"1", "2", "1", "3"}, 2, {"2", "3"}, "3"},  // every entry of the slide goes
      {{"1", "2", "1", "3"}, 0, {"2", "3"}, "2"},
      {{"7"}, 0, {}, std::nullopt},  // the only slide: nothing is current
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("list {} current {}", fmt::join(c.list, ","), c.current));
    playlist.with([](app::SlideList& l) { l = {}; });
    install(c.list, c.current);
    const std::string was = *current();
    auto out = playback::hold_out_current(playlist, slides.path(), kStart);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->held.id, was);
    EXPECT_EQ(ids(), c.after);
    EXPECT_EQ(current(), c.next);
    EXPECT_EQ(out->next ? std::optional(out->next->id) : std::nullopt, c.next);
  }
}

TEST_F(HangHold, NothingIsHeldWithoutACurrentSlideOrForAnExternalPage) {
  EXPECT_EQ(hold(), std::nullopt);
  playback::playlist_replace(
      playlist, {app::Slide{.id = "9", .url = "https://example.com/", .kind = app::SlideKind::externalwebview}, slide("1")});
  EXPECT_EQ(hold(), std::nullopt);
  EXPECT_EQ(ids(), (std::vector<std::string>{"9", "1"}));
}

TEST_F(HangHold, AHeldSlideStaysOutOfEveryListUntilReleased) {
  install({"1", "2", "3"}, 1);
  ASSERT_EQ(hold(), "2");
  // A refresh derives it again: it stays out, and the slide that plays stays current.
  EXPECT_FALSE(playback::playlist_replace(playlist, {slide("1"), slide("2"), slide("3")}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(current(), "3");
  // A list of it alone is an empty list.
  playback::playlist_replace(playlist, {slide("2")});
  EXPECT_EQ(current(), std::nullopt);

  EXPECT_TRUE(playback::release_held(playlist, slides.path(), kStart + 59min).empty());
  EXPECT_EQ(playback::release_held(playlist, slides.path(), kStart + 1h), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(playback::playlist_replace(playlist, {slide("1"), slide("2")}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(HangHold, AHoldEndsWhenThePageChangesTheTimeIsUpOrTheClockGoesBack) {
  struct Case {
    const char* what;
    std::function<void(HangHold&)> change;
    nanoseconds later;
    bool released;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](HangHold&) {}, 59min + 59s, false},
      {"an hour", [](HangHold&) {}, 1h, true},
      {"the clock went back", [](HangHold&) {}, -1s, true},
      {"page written again", [](HangHold& t) {
         const fs::path page = t.slides / "2" / "2.html", fresh = t.slides / "2" / "2.html.tmp";
         std::ofstream(fresh) << "<p>2</p>";
         fs::rename(fresh, page);
       }, 1min, true},
      {"page longer", [](HangHold& t) { std::ofstream(t.slides / "2" / "2.html", std::ios::app) << " "; }, 1min, true},
      {"page gone", [](HangHold& t) { fs::remove(t.slides / "2" / "2.html"); }, 1min, true},
      {"another page changed", [](HangHold& t) { std::ofstream(t.slides / "1" / "1.html") << "new"; }, 1min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    playlist.with([](app::SlideList& l) { l = {}; });
    install({"1", "2"}, 1);
    ASSERT_EQ(hold(), "2");
    c.change(*this);
    const auto released = playback::release_held(playlist, slides.path(), kStart + duration_cast<seconds>(c.later));
    EXPECT_EQ(!released.empty(), c.released);
    EXPECT_EQ(playlist.with([](const app::SlideList& l) { return l.held.size(); }), c.released ? 0u : 1u);
  }
}

TEST_F(HangHold, AnAddressOutsideTheSlidesFolderHasNoStampAndWaitsOutItsTime) {
  for (const std::string url : {"http://127.0.0.1:9443/../outside.html", "http://127.0.0.1:9443//x", "https://a.test/2/2.html",
                                "http://127.0.0.1:94430/2/2.html"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(playback::page_stamp(slides.path(), {.id = "2", .url = url}), "");
  }
  EXPECT_NE(playback::page_stamp(slides.path(), slide("2")), "");
}

TEST_F(HangHold, TheHeldListIsBounded) {
  for (int i = 0; i < 70; ++i) {
    install({std::to_string(i), "keep"}, 0);
    ASSERT_EQ(hold(), std::to_string(i));
  }
  auto held = playlist.with([](const app::SlideList& l) { return l.held; });
  ASSERT_EQ(held.size(), playback::kMaxHeld);
  EXPECT_EQ(held.front().slide.id, "6");
  EXPECT_EQ(held.back().slide.id, "69");
}

// The release task looks every 30 s and derives the list again only when a hold ended.
TEST_F(HangHold, TheReleaseTaskDerivesTheListAgainOnceAHoldEnds) {
  testing_support::ManualClock clock{kStart};
  testing_support::ManualSleeper sleeper;
  std::atomic<int> refreshes = 0;
  shell::App app{std::make_shared<shell::Runtime>(1, 1)};
  struct Stop {
    shell::App& app;
    ~Stop() { app.runtime().stop(); }
  } stop{app};
  auto& list = app.manage_once<app::Playlist>();
  playback::playlist_replace(list, {slide("1"), slide("2")});
  ASSERT_TRUE(playback::hold_out_current(list, slides.path(), kStart));
  playback::start_hold_release(app, {.clock = clock.fn(), .sleep = sleeper.fn(), .refresh = [&](const shell::App&) { ++refreshes; },
                                     .slides_dir = slides.path()});

  ASSERT_TRUE(sleeper.wait_pending(1));
  clock.advance(30min);
  sleeper.advance(playback::kReleaseCheck);
  ASSERT_TRUE(sleeper.wait_pending(1));
  EXPECT_EQ(refreshes.load(), 0);

  clock.advance(30min);
  sleeper.advance(playback::kReleaseCheck);
  EXPECT_TRUE(testing_support::eventually([&] { return refreshes.load() == 1; }));
  EXPECT_TRUE(list.with([](const app::SlideList& l) { return l.held.empty(); }));
  ASSERT_TRUE(sleeper.wait_pending(1));
  sleeper.advance(playback::kReleaseCheck);
  ASSERT_TRUE(sleeper.wait_pending(1));
  EXPECT_EQ(refreshes.load(), 1);
}

}  // namespace
