#include "playback/hang_hold.h"

#include <atomic>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "db/statement.h"
#include "playback/playlist.h"
#include "playback/slide_refresh.h"
#include "support/db_file.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/manual_sleeper.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

const util::SysTime kStart = sys_days{2025y / March / 5} + 12h;

struct HangHold : ::testing::Test {
  testing_support::TempDir slides;
  app::Playlist playlist;
  playback::HangWitness witness;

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
  std::optional<playback::HoldOutcome> hold(const std::string& id, util::SysTime at = kStart) {
    return playback::hold_out(playlist, slide(id), slides.path(), at);
  }
  std::vector<app::HeldSlide> held() {
    return playlist.with([](const app::SlideList& l) { return l.held; });
  }
  // A new render replaces the file, as the renderer does.
  void rerender(const std::string& id) {
    const fs::path page = slides / id / (id + ".html");
    std::ofstream(slides / id / "new.html") << "<p>" << id << " mended</p>";
    fs::rename(slides / id / "new.html", page);
  }
  // What the page reports running, with the stamps of the pages on disk then.
  void report(std::optional<std::string> shown, std::optional<std::string> incoming) {
    auto stamp = [&](const std::optional<std::string>& id) {
      return id ? playback::page_stamp(slides.path(), slide(*id)) : std::string();
    };
    playback::note_stage(witness, shown, incoming, {stamp(shown), stamp(incoming)});
  }
};

TEST_F(HangHold, TheHeldSlideLeavesTheListAndTheCursorStaysOnWhatPlays) {
  struct Case {
    std::vector<std::string> list;
    std::size_t current;
    std::string held;
    std::vector<std::string> after;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {{"1", "2", "3"}, 1, "2", {"1", "3"}, "3"},
      {{"1", "2", "3"}, 2, "3", {"1", "2"}, "1"},       // the last one: the cursor wraps
      {{"1", "2", "1", "3"}, 2, "1", {"2", "3"}, "3"},  // every entry of the slide goes
      {{"1", "2", "1", "3"}, 0, "1", {"2", "3"}, "2"},
      {{"7"}, 0, "7", {}, std::nullopt},                // the only slide: nothing is current
      // The slide that hung is not the current one (a refresh moved the cursor since).
      {{"1", "2", "3"}, 2, "1", {"2", "3"}, "3"},
      {{"1", "2", "3"}, 0, "3", {"1", "2"}, "1"},
      {{"1", "2"}, 0, "9", {"1", "2"}, "1"},  // no longer in the list: held all the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("list {} current {} held {}", fmt::join(c.list, ","), c.current, c.held));
    playlist.with([](app::SlideList& l) { l = {}; });
    install(c.list, c.current);
    auto out = hold(c.held);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->held.id, c.held);
    EXPECT_EQ(ids(), c.after);
    EXPECT_EQ(current(), c.next);
    EXPECT_EQ(out->next ? std::optional(out->next->id) : std::nullopt, c.next);
  }
}

TEST_F(HangHold, TheSlideShownIsTheLastAnnouncedBeforeThePageWentSilent) {
  const auto t0 = steady_clock::now();
  install({"1", "2", "3"}, 2);
  EXPECT_EQ(playback::slide_shown_before(playlist, t0)->id, "3");  // nothing announced: the current one
  playback::note_announced(playlist, slide("1"), t0 + 1s);
  playback::note_announced(playlist, slide("2"), t0 + 2s);
  playback::note_announced(playlist, slide("3"), t0 + 3s);  // told while the page was silent
  struct Case {
    steady_clock::duration silent_since;
    std::string shown;
  } cases[] = {{1s, "1"}, {2s + 500ms, "2"}, {3s, "3"}, {1h, "3"}};
  for (const auto& c : cases)
    EXPECT_EQ(playback::slide_shown_before(playlist, t0 + c.silent_since)->id, c.shown)
        << duration_cast<milliseconds>(c.silent_since).count();
}

// What the page reports running decides: an announcement the page had not put in yet ran
// nothing, and a slide still fading out ran as long as it was there.
TEST_F(HangHold, AHangIsLaidOnTheSlideThatRanAsThePageReported) {
  const auto t0 = steady_clock::now();
  install({"1", "2", "3"}, 0);
  using Report = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    const char* what;
    std::vector<Report> reports;
    std::optional<std::string> hung;
    bool shared = false;
  } cases[] = {
      {"alone on screen, the next one announced but not put in", {{"1", {}}}, "1"},
      {"put in under the one that left", {{"1", {}}, {"1", "2"}, {"2", {}}}, "2"},
      {"during the fade", {{"1", {}}, {"1", "2"}}, {}, true},
      {"fading into itself, a list of one", {{"1", {}}, {"1", "1"}}, "1"},
      {"no stage", {{"1", {}}, {{}, {}}}, {}},
  };
  for (const auto& c : cases) {
    witness.record.set({});
    playback::note_announced(playlist, slide("1"), t0);
    playback::note_announced(playlist, slide("2"), t0 + 1s);
    for (const auto& [shown, incoming] : c.reports) playback::note_stage(witness, shown, incoming);
    const auto verdict = playback::judge_hang(witness, playlist, t0 + 2s);
    EXPECT_EQ(verdict.hung ? std::optional(verdict.hung->id) : std::nullopt, c.hung) << c.what;
    EXPECT_EQ(verdict.shared.has_value(), c.shared) << c.what;
    // Two that ran together play apart from then on, and only they.
    EXPECT_EQ(playback::plays_apart(witness, "2"), c.shared) << c.what;
    EXPECT_FALSE(playback::plays_apart(witness, "3")) << c.what;
    // The page loaded again runs nothing until it reports: a hang before then holds nothing.
    EXPECT_FALSE(playback::judge_hang(witness, playlist, t0 + 4s).hung) << c.what;
  }
}

// A crash of the page's web process strikes the slide that ran alone; its second strike holds
// it; a showing of it that ends without a fault clears the strike. Two that ran together are
// struck by nothing.
TEST_F(HangHold, ACrashHoldsASlideNamedAloneAtItsSecondCrashBeforeItHasPlayed) {
  const auto t0 = steady_clock::now();
  install({"1", "2", "3"}, 0);
  for (const char* id : {"1", "2", "3"}) playback::note_announced(playlist, slide(id), t0);
  using Report = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // A step: the page reports what runs, or (crash) the web process dies, or page 1 is rendered
  // anew.
  struct Step {
    std::optional<Report> report;  // none: a crash
    std::vector<std::string> held = {};  // at a crash
    bool render = false;
  };
  auto crash = [](std::vector<std::string> held = {}) { return Step{std::nullopt, std::move(held)}; };
  auto run = [](std::optional<std::string> shown, std::optional<std::string> incoming = std::nullopt) {
    return Step{Report{std::move(shown), std::move(incoming)}};
  };
  const Step render{std::nullopt, {}, true};
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"crashing at each showing", {run("1"), crash(), run("2"), run("2", "1"), run("1"), crash({"1"})}},
      {"crashing as it fades in: apart after the first, held at the third",
       {run("3"), run("3", "1"), crash(), run("2"), run("2", "3"), run("3"), run("1"), crash(), run("2"), run("1"),
        crash({"1"})}},
      {"one crash, then it plays", {run("1"), crash(), run("2"), run("2", "1"), run("1"), run("1", "2"), run("2"),
                                    run("2", "1"), run("1"), crash()}},
      {"a crash that two shared strikes neither", {run("2", "1"), crash(), run("3"), run("1"), crash()}},
      {"its page changed between the crashes", {run("1"), crash(), run("2"), run("2", "1"), run("1"), render, crash()}},
      // The strike is of the form that ran: the mended form starts clean, and is struck anew.
      {"mended while the struck form ran again",
       {run("1"), crash(), run("2"), run("2", "1"), render, run("1"), crash(), run("2"), run("2", "1"), run("1"),
        crash(), run("2"), run("2", "1"), run("1"), crash({"1"})}},
      {"never reported: the slide announced last", {crash(), crash({"3"})}},
      // The only slide wraps to itself: the showing that ends is the one faded out, and a crash
      // while it still ran cleared nothing.
      {"a lone pin crashing as it wraps", {run("1"), crash(), run("1"), run("1", "1"), crash({"1"})}},
      {"a lone pin that played a whole round", {run("1"), crash(), run("1"), run("1", "1"), run("1"), crash()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    witness.record.set({});
    auto at = t0 + 1s;
    int crashes = 0;
    for (const Step& step : c.steps) {
      at += 1s;
      if (step.render) {
        rerender("1");
        continue;
      }
      if (step.report) {
        report(step.report->first, step.report->second);
        continue;
      }
      ++crashes;
      const auto verdict = playback::judge_crash(witness, playlist, slides.path(), at);
      std::vector<std::string> held;
      for (const auto& s : verdict.held) held.push_back(s.id);
      EXPECT_EQ(held, step.held) << "crash " << crashes;
      EXPECT_FALSE(verdict.ran.empty());
    }
  }
}

// Crashes that come now and then add up: three within a page's last ten showings, or within
// 30 minutes, hold it like two in a row; a page that crashes more rarely is never held.
TEST_F(HangHold, CrashesThatComeNowAndThenAddUp) {
  const auto t0 = steady_clock::now();
  install({"1", "2"}, 0);
  for (const char* id : {"1", "2"}) playback::note_announced(playlist, slide(id), t0);
  struct Case {
    const char* what;
    std::vector<int> crashes_at;  // the showings of slide 1 that crash, counted from 1
    minutes between;              // from one showing of it to the next
    std::optional<int> held_at;   // the showing whose crash holds it
  };
  const std::vector<Case> cases = {
      {"at one showing in three", {1, 4, 7, 10}, 1min, 7},
      {"at one showing in three, hours apart", {1, 4, 7, 10}, 40min, 7},
      {"three within 30 min, more than ten showings apart", {1, 7, 13}, 1min, 13},
      {"one showing in six, ten minutes apart", {1, 7, 13, 19, 25}, 10min, std::nullopt},
      {"twice, then never again", {1, 3}, 1min, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    witness.record.set({});
    std::optional<int> held_at;
    for (int showing = 1; showing <= 30 && !held_at; ++showing) {
      const auto at = t0 + c.between * showing;
      report("1", std::nullopt);
      if (std::ranges::find(c.crashes_at, showing) != c.crashes_at.end()) {
        const auto verdict = playback::judge_crash(witness, playlist, slides.path(), at);
        if (!verdict.held.empty()) {
          held_at = showing;
          EXPECT_EQ(verdict.held.front().id, "1");
          EXPECT_FALSE(verdict.why.empty());
        }
        continue;
      }
      report("2", std::nullopt);  // its showing ended without a fault
    }
    EXPECT_EQ(held_at, c.held_at);
  }
}

// Two that shared a fault play apart until each has played alone without a fault twice; then
// they fade again. Suspected once more, a slide needs twice as many clean showings.
TEST_F(HangHold, SuspicionEndsAfterCleanShowingsAlone) {
  const auto t0 = steady_clock::now();
  install({"1", "2", "3"}, 0);
  for (const char* id : {"1", "2", "3"}) playback::note_announced(playlist, slide(id), t0);
  auto apart = [&](const char* id) {
    witness.record.with([](playback::HangWitness::Record& r) { r.stage.reset(); });  // nothing runs beside it
    const bool out = playback::plays_apart(witness, id);
    report("3", std::nullopt);
    return out;
  };
  auto shared_fault = [&] {
    report("1", "2");
    EXPECT_TRUE(playback::judge_crash(witness, playlist, slides.path(), t0).held.empty());
  };
  // A showing alone that ends without a fault.
  auto plays_alone = [&](const char* id) {
    report(id, std::nullopt);
    report("3", std::nullopt);
  };
  shared_fault();
  EXPECT_TRUE(apart("1"));
  EXPECT_TRUE(apart("2"));
  plays_alone("1");
  // A showing shared with another (a fade) counts for nothing.
  report("3", "1");
  report("1", std::nullopt);
  report("1", "3");
  report("3", std::nullopt);
  EXPECT_TRUE(apart("1"));
  plays_alone("1");
  EXPECT_FALSE(apart("1"));
  EXPECT_TRUE(apart("2"));
  plays_alone("2");
  plays_alone("2");
  EXPECT_FALSE(apart("2"));
  EXPECT_TRUE(witness.record.get().suspects.empty());

  // They fault together again: now four clean showings each.
  shared_fault();
  for (int i = 0; i < 3; ++i) plays_alone("1");
  EXPECT_TRUE(apart("1"));
  plays_alone("1");
  EXPECT_FALSE(apart("1"));
}

// The page that hung is the one that came in: a render since then is what a showing loads now,
// and holds nothing; the form that ran and hangs is held.
TEST_F(HangHold, AHangHoldsThePageAsItRanNotAsItIsOnDiskNow) {
  using Report = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Step {
    std::optional<Report> report;  // none: page 1 is rendered anew
  };
  auto run = [](std::optional<std::string> shown, std::optional<std::string> incoming = std::nullopt) {
    return Step{Report{std::move(shown), std::move(incoming)}};
  };
  const Step render{};
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool held;
  } cases[] = {
      {"the page that came in hangs", {run("2"), run("2", "1"), run("1")}, true},
      {"mended while the old form runs on", {run("2"), run("2", "1"), run("1"), render, run("1")}, false},
      {"mended during its fade in", {run("2"), run("2", "1"), render, run("1")}, false},
      {"mended before it came in", {run("2"), render, run("2", "1"), run("1")}, true},
      {"a lone slide fades into its mended form", {run("1"), render, run("1", "1"), run("1")}, true},
      {"mended while a lone slide fades into itself", {run("1"), run("1", "1"), render, run("1")}, false},
  };
  const auto t0 = steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    witness.record.set({});
    playlist.with([](app::SlideList& l) { l = {}; });
    install({"1", "2", "3"}, 0);
    for (const char* id : {"1", "2"}) playback::note_announced(playlist, slide(id), t0);
    for (const Step& step : c.steps)
      if (step.report) report(step.report->first, step.report->second);
      else rerender("1");
    const auto verdict = playback::judge_hang(witness, playlist, t0 + 1s);
    ASSERT_EQ(verdict.hung ? verdict.hung->id : "", "1");
    const auto out = playback::hold_out(playlist, *verdict.hung, slides.path(), kStart, verdict.hung_stamp);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->page_changed, !c.held);
    const std::vector<std::string> left = c.held ? std::vector<std::string>{"2", "3"} : std::vector<std::string>{"1", "2", "3"};
    EXPECT_EQ(ids(), left);
    EXPECT_EQ(held().size(), c.held ? 1u : 0u);
    // What is held stays held until its page changes.
    EXPECT_TRUE(playback::release_held(playlist, slides.path(), kStart + playback::kReleaseCheck).empty());
  }
}

TEST_F(HangHold, NothingIsHeldForAnExternalPage) {
  const app::Slide outside{.id = "9", .url = "https://example.com/", .kind = app::SlideKind::externalwebview};
  playback::playlist_replace(playlist, {outside, slide("1")});
  EXPECT_FALSE(playback::hold_out(playlist, outside, slides.path(), kStart));
  EXPECT_EQ(ids(), (std::vector<std::string>{"9", "1"}));
}

TEST_F(HangHold, AHeldSlideStaysOutOfEveryListUntilReleased) {
  install({"1", "2", "3"}, 1);
  ASSERT_TRUE(hold("2"));
  // A refresh derives it again: it stays out, and the slide that plays stays current.
  EXPECT_FALSE(playback::playlist_replace(playlist, {slide("1"), slide("2"), slide("3")}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(current(), "3");
  // A list of it alone is an empty list.
  playback::playlist_replace(playlist, {slide("2")});
  EXPECT_EQ(current(), std::nullopt);

  EXPECT_TRUE(playback::release_held(playlist, slides.path(), kStart + 4min).empty());
  EXPECT_EQ(playback::release_held(playlist, slides.path(), kStart + 5min), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(playback::playlist_replace(playlist, {slide("1"), slide("2")}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2"}));
}

// 5 min for a first hang of a page, doubled for each further hang of the same page, at most an
// hour; a page written again starts over.
TEST_F(HangHold, EachFurtherHangOfThePageHoldsItTwiceAsLongUpToAnHour) {
  install({"1", "2"}, 1);
  util::SysTime at = kStart;
  for (const minutes expected : {5min, 10min, 20min, 40min, 60min, 60min}) {
    auto out = hold("2", at);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->hold, expected);
    EXPECT_TRUE(playback::release_held(playlist, slides.path(), at + expected - 1s).empty());
    EXPECT_EQ(playback::release_held(playlist, slides.path(), at + expected), (std::vector<std::string>{"2"}));
    at += expected + 1min;
  }
  // A new page of the slide: its first hang again.
  std::ofstream(slides / "2" / "2.html") << "<p>new render</p>";
  EXPECT_EQ(hold("2", at)->hold, 5min);
}

TEST_F(HangHold, AHoldEndsWhenThePageChangesTheTimeIsUpOrTheClockGoesBack) {
  struct Case {
    const char* what;
    std::function<void(HangHold&)> change;
    nanoseconds later;
    bool released;
    std::size_t on_record;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](HangHold&) {}, 4min + 59s, false, 1},
      {"five minutes", [](HangHold&) {}, 5min, true, 1},  // kept on record for the next hang
      {"the clock went back", [](HangHold&) {}, -1s, true, 1},
      {"page written again", [](HangHold& t) {
         const fs::path page = t.slides / "2" / "2.html", fresh = t.slides / "2" / "2.html.tmp";
         std::ofstream(fresh) << "<p>2</p>";
         fs::rename(fresh, page);
       }, 1min, true, 0},
      {"page longer", [](HangHold& t) { std::ofstream(t.slides / "2" / "2.html", std::ios::app) << " "; }, 1min, true, 0},
      {"page gone", [](HangHold& t) { fs::remove(t.slides / "2" / "2.html"); }, 1min, true, 0},
      {"another page changed", [](HangHold& t) { std::ofstream(t.slides / "1" / "1.html") << "new"; }, 1min, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    playlist.with([](app::SlideList& l) { l = {}; });
    install({"1", "2"}, 1);
    ASSERT_TRUE(hold("2"));
    c.change(*this);
    const auto released = playback::release_held(playlist, slides.path(), kStart + duration_cast<seconds>(c.later));
    EXPECT_EQ(!released.empty(), c.released);
    EXPECT_EQ(held().size(), c.on_record);
    EXPECT_EQ(!held().empty() && held().front().holding, !c.released);
  }
}

TEST_F(HangHold, AnAddressOutsideTheSlidesFolderHasNoStamp) {
  for (const std::string url : {"http://127.0.0.1:9443/../outside.html", "http://127.0.0.1:9443/%2E%2E/outside.html",
                                "http://127.0.0.1:9443/2%2F..%2F..%2Fx", "http://127.0.0.1:9443//x",
                                "https://a.test/2/2.html", "http://127.0.0.1:94430/2/2.html"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(playback::page_stamp(slides.path(), {.id = "2", .url = url}), "");
  }
  EXPECT_NE(playback::page_stamp(slides.path(), slide("2")), "");
  // An encoded name is the file of the decoded name.
  fs::create_directories(slides / "4");
  std::ofstream(slides / "4" / "a b#.html") << "x";
  EXPECT_NE(playback::page_stamp(slides.path(), {.id = "4", .url = "http://127.0.0.1:9443/4/a%20b%23.html?id=4"}), "");
}

TEST_F(HangHold, TheRecordIsBounded) {
  for (int i = 0; i < 70; ++i) {
    install({std::to_string(i), "keep"}, 0);
    ASSERT_TRUE(hold(std::to_string(i)));
  }
  auto records = held();
  ASSERT_EQ(records.size(), playback::kMaxHeld);
  EXPECT_EQ(records.front().slide.id, "6");
  EXPECT_EQ(records.back().slide.id, "69");
}

// The holds outlast a restart: a new process reads them back, keyed on the same page files.
TEST_F(HangHold, HoldsAreKeptOnDiskAndReadBack) {
  install({"1", "2", "3"}, 1);
  ASSERT_TRUE(hold("2"));
  ASSERT_TRUE(hold("3", kStart + 1min));
  ASSERT_TRUE(playback::release_held(playlist, slides.path(), kStart + 5min + 30s).size() == 1);  // 2 on record only
  ASSERT_TRUE(hold("1", kStart + 6min));
  const fs::path file = slides / "held.json";
  ASSERT_TRUE(playback::save_holds(playlist, file));

  app::Playlist restarted;
  playback::playlist_replace(restarted, {slide("1"), slide("2"), slide("3")});
  auto loaded = playback::load_holds(restarted, file);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, 3u);
  ASSERT_EQ(playback::playlist_view(restarted).slides.size(), 1u);  // 1 and 3 are held, 2 plays
  EXPECT_EQ(playback::playlist_current(restarted)->id, "2");
  // Slide 2 was released but stays on record: its next hang holds it for twice as long.
  EXPECT_EQ(playback::hold_out(restarted, slide("2"), slides.path(), kStart + 7min)->hold, 10min);
  auto released = playback::release_held(restarted, slides.path(), kStart + 6min + 5min);
  std::ranges::sort(released);
  EXPECT_EQ(released, (std::vector<std::string>{"1", "3"}));

  // A missing file is none on record; a broken one is an error and changes nothing.
  app::Playlist fresh;
  EXPECT_EQ(playback::load_holds(fresh, slides / "none.json"), 0u);
  std::ofstream(slides / "broken.json") << "{\"not\": \"a list\"";
  EXPECT_FALSE(playback::load_holds(fresh, slides / "broken.json"));
  EXPECT_TRUE(fresh.get().held.empty());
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
  ASSERT_TRUE(playback::hold_out(list, slide("1"), slides.path(), kStart));
  const fs::path file = slides / "held.json";
  playback::start_hold_release(app, {.clock = clock.fn(), .sleep = sleeper.fn(), .refresh = [&](const shell::App&) { ++refreshes; },
                                     .slides_dir = slides.path(), .holds_file = file});

  ASSERT_TRUE(sleeper.wait_pending(1));
  clock.advance(4min);
  sleeper.advance(playback::kReleaseCheck);
  ASSERT_TRUE(sleeper.wait_pending(1));
  EXPECT_EQ(refreshes.load(), 0);

  clock.advance(1min);
  sleeper.advance(playback::kReleaseCheck);
  EXPECT_TRUE(testing_support::eventually([&] { return refreshes.load() == 1; }));
  EXPECT_FALSE(list.get().held.front().holding);
  ASSERT_TRUE(sleeper.wait_pending(1));
  sleeper.advance(playback::kReleaseCheck);
  ASSERT_TRUE(sleeper.wait_pending(1));
  EXPECT_EQ(refreshes.load(), 1);
  // The release was kept on disk.
  app::Playlist reread;
  ASSERT_TRUE(playback::load_holds(reread, file));
  ASSERT_EQ(reread.get().held.size(), 1u);
  EXPECT_FALSE(reread.get().held.front().holding);
}

// The whole road: slides derived from a real mirror, announced, a page that goes silent while
// the list changes under it; the slide held is always the one it was showing, and what is
// current afterwards can play.
struct HungPage : ::testing::Test {
  testing_support::EnvGuard env{"XDG_DATA_HOME"};
  testing_support::TempDir home;
  shell::App app{std::make_shared<shell::Runtime>(1, 1)};
  testing_support::RecordingSink sink;
  fs::path slides;

  HungPage() {
    env.set("XDG_DATA_HOME", home.path().string());
    slides = home.path() / "io.orvanteel.player" / "slides";
    fs::create_directories(slides);
    app.manage_once<db::Db>(testing_support::open_or_fail(home.path() / "qvplayer.db"));
    app.manage_once<app::Playlist>();
    app.manage_once<app::RotationCursors>();
    app.manage_once<app::InitialSyncDone>().value = true;
    app.manage_once<app::BootProgressState>();
    // Category 5 plays all its messages, category 6 one at a time.
    sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (5, 1), (6, 0);"
        "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (1, 1, 5), (2, 2, 6);"
        "INSERT INTO Composition (Id, FileName) VALUES (1, 'index.html');");
  }
  ~HungPage() override { app.runtime().stop(); }
  void sql(const std::string& text) {
    auto lock = app.state<db::Db>().lock();
    ASSERT_TRUE(db::run([&] { lock.conn().exec(text); }));
  }
  void message(int id, int category) {
    sql(fmt::format("INSERT INTO Message (Id, CompositionId, MessageCategoryId, SortOrder) VALUES ({}, 1, {}, {})", id,
                    category, id));
    fs::create_directories(slides / std::to_string(id));
    std::ofstream(slides / std::to_string(id) / "index.html") << "x";
  }
  app::Playlist& playlist() { return app.state<app::Playlist>(); }
  std::optional<std::string> current() {
    auto c = playback::playlist_current(playlist());
    return c ? std::optional(c->id) : std::nullopt;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : playback::playlist_view(playlist()).slides) out.push_back(s.id);
    return out;
  }
  // A case of a table: these messages in category 5 (pin: the one pinned) on a list derived
  // afresh, with no turns, holds or suspicions left from the case before.
  void start_with(const std::vector<int>& messages, std::optional<int> pin) {
    sql("DELETE FROM Message");
    playlist().with([](app::SlideList& l) { l = {}; });
    app.state<app::RotationCursors>().with([](auto& m) { m.clear(); });
    (void)app.manage<playback::HangWitness>();
    app.state<playback::HangWitness>().record.set({});
    for (int id : messages) message(id, 5);
    if (pin) sql(fmt::format("UPDATE Message SET IsPinned = 1 WHERE Id = {}", *pin));
    playback::refresh_slides(app, sink, util::system_clock());
  }
  // Shows the slide with this id as the page's rotation would: a step, then the announcement.
  void show(const std::string& id) {
    for (std::size_t i = 0; i < ids().size() && current() != id; ++i) playback::playlist_step(playlist(), +1);
    ASSERT_EQ(current(), id);
    playback::emit_set_slide(app, sink, *playback::playlist_current(playlist()));
  }
};

TEST_F(HungPage, TheSlideHeldIsTheOneThatHungWhateverChangedMeanwhile) {
  struct Case {
    const char* what;
    std::string hung;
    std::function<void(HungPage&)> during;
    std::vector<std::string> playable_after;  // what may be current after the hold
  };
  auto refresh = [](HungPage& t) { playback::refresh_slides(t.app, t.sink, util::system_clock()); };
  const std::vector<Case> cases = {
      {"nothing changes", "2", [](HungPage&) {}, {"3"}},
      {"a pass that changes nothing", "2", refresh, {"3"}},
      // The one-at-a-time category moves on to 8: the cursor leaves 7 for the list's start.
      {"a round of the rotation that moves a one-at-a-time category", "7",
       [](HungPage& t) {
         playback::refresh_slides(t.app, t.sink, util::system_clock(), playback::RefreshKind::wrap);
       },
       {"1", "2", "3", "8"}},
      {"another message deleted", "2",
       [&](HungPage& t) {
         t.sql("DELETE FROM Message WHERE Id = 1");
         refresh(t);
       },
       {"3"}},
      {"a pin opens", "2",
       [&](HungPage& t) {
         t.sql("UPDATE Message SET IsPinned = 1 WHERE Id = 3");
         refresh(t);
       },
       {"3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM Message");
    playlist().with([](app::SlideList& l) { l = {}; });
    app.state<app::RotationCursors>().with([](auto& m) { m.clear(); });
    message(1, 5);
    message(2, 5);  // the slide that hangs
    message(3, 5);
    message(7, 6);
    message(8, 6);
    playback::refresh_slides(app, sink, util::system_clock());
    show(c.hung);
    const auto silent_since = steady_clock::now();
    std::this_thread::sleep_for(2ms);  // what comes now reaches a page that no longer answers
    c.during(*this);
    playback::hold_out_hung_slide(app, silent_since);
    const auto records = playlist().get().held;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().slide.id, c.hung);
    // The page loaded again asks for the current slide: one that can play, never the one held.
    ASSERT_TRUE(current());
    EXPECT_NE(std::ranges::find(c.playable_after, *current()), c.playable_after.end()) << *current();
  }
}

// A pin that hangs leaves the pinned list; the playlist under it plays, not the no-content screen.
TEST_F(HungPage, AHeldPinGivesWayToThePlaylist) {
  message(1, 5);
  message(3, 5);
  sql("UPDATE Message SET IsPinned = 1 WHERE Id = 3");
  playback::refresh_slides(app, sink, util::system_clock());
  ASSERT_EQ(ids(), (std::vector<std::string>{"3"}));
  show("3");
  playback::hold_out_hung_slide(app, steady_clock::now());
  EXPECT_TRUE(testing_support::eventually([&] { return current() == "1"; }, 10s, 5ms));
  EXPECT_EQ(ids(), (std::vector<std::string>{"1"}));
  // Another refresh (the pin scheduler's, a sync pass) keeps it so while the hold lasts.
  playback::refresh_slides(app, sink, util::system_clock());
  EXPECT_EQ(ids(), (std::vector<std::string>{"1"}));
}

// After a crash of the page's web process the page loaded again goes on past the slides that
// ran, never with them; a slide's second crash named alone holds it; with no slide to name, the
// screen still moves on.
TEST_F(HungPage, AfterACrashThePageGoesOnPastTheSlideThatRan) {
  message(1, 5);
  message(2, 5);
  message(3, 5);
  playback::refresh_slides(app, sink, util::system_clock());
  show("2");
  playback::report_stage(app, "2", std::nullopt);
  playback::move_on_after_crash(app);
  EXPECT_EQ(current(), "3");
  EXPECT_TRUE(playlist().get().held.empty());

  // Round again; it crashes as it fades in over 1: the two shared it, neither is held, the page
  // goes on past both, and from then on each comes in alone, with a cut.
  show("3");
  playback::report_stage(app, "3", std::nullopt);
  show("1");
  show("2");
  playback::report_stage(app, "1", "2");
  playback::move_on_after_crash(app);
  EXPECT_TRUE(playlist().get().held.empty());
  EXPECT_EQ(current(), "3");
  auto cut = [&] { return sink.of("qv:set-slide").back().value("cut", false); };
  show("3");
  EXPECT_FALSE(cut());
  show("1");
  EXPECT_TRUE(cut());
  show("2");
  EXPECT_TRUE(cut());
  // Alone, struck before: held.
  playback::report_stage(app, "2", std::nullopt);
  playback::move_on_after_crash(app);
  const auto held = playlist().get().held;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.front().slide.id, "2");
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(current(), "3");
  // Named alone, 2 frees its partner: 1 fades again.
  show("1");
  EXPECT_FALSE(cut());

  // No slide to name: past the current one all the same.
  playback::report_stage(app, std::nullopt, std::nullopt);
  playback::move_on_after_crash(app);
  EXPECT_EQ(current(), "3");
  EXPECT_EQ(playlist().get().held.size(), 1u);
}

// Crashes that strike whatever plays (the machine, not a page) hold slides while others can
// play, never the last one: a slide stays on screen.
TEST_F(HungPage, ACrashStormNeverTakesTheLastSlideThatCanPlay) {
  struct Case {
    const char* what;
    std::vector<int> messages;
    std::optional<int> pin;
    std::size_t held;
  };
  const std::vector<Case> cases = {
      {"three slides", {1, 2, 3}, {}, 2},
      {"a lone pin over an empty playlist", {3}, 3, 0},
      {"a lone pin over a playlist", {1, 3}, 3, 1},
  };
  testing_support::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_with(c.messages, c.pin);
    (void)log.take();
    for (int crash = 0; crash < 20; ++crash) {
      // A held pin gives way to the list under it, derived again in the background.
      ASSERT_TRUE(testing_support::eventually([&] { return current().has_value(); }, 10s, 5ms)) << "crash " << crash;
      playback::emit_set_slide(app, sink, *playback::playlist_current(playlist()));
      playback::report_stage(app, *current(), std::nullopt);
      playback::move_on_after_crash(app);
    }
    EXPECT_EQ(playlist().get().held.size(), c.held);
    EXPECT_TRUE(current().has_value());
    EXPECT_NE(log.take().find("not held, as no other slide can play"), std::string::npos);
  }
}

// Faults inside fades, as the page's rotation meets them: each showing comes in over the one
// before with a fade ([before, it] running), or alone with a cut when the core marks it so, then
// runs alone; a fault reloads the page, which shows the current slide alone. The guilty slide is
// held within three faults, an innocent one never, and the list never runs out while an innocent
// slide could play.
TEST_F(HungPage, FaultsInsideFadesHoldOnlyTheGuiltyWithinThreeFaults) {
  enum class Kind { hang, crash };
  enum class When { load, late };  // as it is put in; as it fades out into the next one
  struct Case {
    const char* what;
    std::vector<int> messages;
    std::optional<int> pin;
    std::string guilty;
    Kind kind;
    When when;
    std::function<bool(int showing)> faults_at;  // its showings counted from 1
    bool held;                                   // the guilty one is held (else its faults grow rare)
    int most_faults = 3;                         // in 60 showings
  };
  auto every = [](int) { return true; };
  auto odd = [](int n) { return n % 2 == 1; };
  const std::vector<Case> cases = {
      {"a page hanging at some showings, at load", {1, 2, 3}, {}, "2", Kind::hang, When::load, odd, true},
      {"a page hanging at every showing, at load", {1, 2, 3}, {}, "2", Kind::hang, When::load, every, true},
      // It would hang once the 2 s slide after it has come in: alone, it never runs then; each
      // time suspicion ends it fades and hangs again, after twice as many showings alone.
      {"a page hanging late, into a 2 s slide", {1, 2, 3}, {}, "2", Kind::hang, When::late, every, false, 4},
      {"a crash while a page fades in", {1, 2, 3}, {}, "2", Kind::crash, When::load, every, true},
      {"a lone pin crashing as it wraps", {1, 3}, 3, "3", Kind::crash, When::load,
       [](int n) { return n > 1; }, true},
  };
  testing_support::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_with(c.messages, c.pin);
    (void)log.take();

    std::map<std::string, int> showings;
    std::optional<std::string> before;  // the slide on screen alone; none after a (re)load
    int faults = 0;
    std::vector<std::string> held;
    for (int step = 0; step < 60 && faults < 8; ++step) {
      if (step > 0 && before) {
        const std::size_t count = ids().size();
        playback::playlist_step(playlist(), +1);
        if (count == 1) playback::refresh_slides(app, sink, util::system_clock(), playback::RefreshKind::wrap);
      }
      ASSERT_TRUE(current()) << "no slide to play at step " << step << "\n" << log.text();
      const std::string now = *current();
      playback::emit_set_slide(app, sink, *playback::playlist_current(playlist()));
      const bool cut = sink.of("qv:set-slide").back().value("cut", false);
      ++showings[now];
      const bool faulting = (now == c.guilty && c.when == When::load && c.faults_at(showings[now])) ||
                            (before == c.guilty && c.when == When::late && !cut && c.faults_at(showings[*before]));
      if (!before || cut) playback::report_stage(app, now, std::nullopt);
      else playback::report_stage(app, before, now);
      if (faulting) {
        ++faults;
        const std::size_t held_before = playlist().get().held.size();
        if (c.kind == Kind::hang) playback::hold_out_hung_slide(app, steady_clock::now());
        else playback::move_on_after_crash(app);
        const auto records = playlist().get().held;
        for (std::size_t i = held_before; i < records.size(); ++i) held.push_back(records[i].slide.id);
        // A held pin gives way to the list under it, derived again in the background.
        if (!current()) {
          ASSERT_TRUE(testing_support::eventually([&] { return current().has_value(); }, 10s, 5ms));
        }
        before.reset();  // the page loaded again shows the current slide alone
        continue;
      }
      playback::report_stage(app, now, std::nullopt);
      before = now;
    }
    EXPECT_EQ(held, c.held ? std::vector<std::string>{c.guilty} : std::vector<std::string>{});
    EXPECT_LE(faults, c.most_faults);
    const std::string text = log.take();
    EXPECT_EQ(text.find("no slide is left"), std::string::npos) << text;
  }
}

}  // namespace
