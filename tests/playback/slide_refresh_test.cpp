#include "playback/slide_refresh.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/managed_state.h"
#include "db/statement.h"
#include "playback/hang_hold.h"
#include "playback/playlist.h"
#include "support/db_file.h"
#include "support/env_guard.h"
#include "support/log_lines.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace {

using Events = std::vector<std::string>;

const char* kReady = R"(qv:boot-progress {"phase":"ready","label":"Starting playback","percent":100})";

std::string set_slide(int id) {
  return fmt::format(R"(qv:set-slide {{"id":"{}","url":"http://127.0.0.1:9443/{}/index.html?id={}","kind":"iframe","duration_ms":10000}})",
                     id, id, id);
}

struct RefreshTest : ::testing::Test {
  testing_support::EnvGuard env{"XDG_DATA_HOME"};
  testing_support::TempDir home;
  shell::App app;
  testing_support::RecordingSink sink;
  std::filesystem::path slides;

  RefreshTest() {
    env.set("XDG_DATA_HOME", home.path().string());
    slides = home.path() / "io.orvanteel.player" / "slides";
    std::filesystem::create_directories(slides);
    app.manage_once<db::Db>(testing_support::open_or_fail(home.path() / "qvplayer.db"));
    app.manage_once<app::Playlist>();
    app.manage_once<app::RotationCursors>();
    app.manage_once<app::InitialSyncDone>();
    app.manage_once<app::BootProgressState>();
    sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (5, 1);"
        "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (1, 1, 5);"
        "INSERT INTO Composition (Id, FileName) VALUES (1, 'index.html');");
  }
  void sql(const std::string& text) {
    auto lock = app.state<db::Db>().lock();
    ASSERT_TRUE(db::run([&] { lock.conn().exec(text); }));
  }
  void message(int id) {
    sql(fmt::format("INSERT INTO Message (Id, CompositionId, MessageCategoryId, SortOrder) VALUES ({}, 1, 5, {})", id, id));
    std::filesystem::create_directories(slides / std::to_string(id));
    std::ofstream(slides / std::to_string(id) / "index.html") << "x";
  }
  std::string current() {
    return playback::playlist_current(app.state<app::Playlist>()).value_or(app::Slide{}).id;
  }
  // The page is told the current slide (next_slide, an announcement), puts it in and reports it.
  void put_in() {
    auto& playlist = app.state<app::Playlist>();
    if (auto slide = playback::playlist_current(playlist)) {
      playback::note_announced(playlist, *slide);
      // An outside page goes to the overlay window, not on the stage.
      if (slide->kind != app::SlideKind::externalwebview) playback::report_stage(app, slide->id, std::nullopt);
    }
  }
  // The page's step at the end of a showing, as next_slide takes it.
  std::string step() {
    if (playback::playlist_step(app.state<app::Playlist>(), 1).wrapped)
      playback::refresh_slides(app, sink, util::system_clock(), playback::RefreshKind::wrap);
    put_in();
    return current();
  }
  // What the screen shows from the current slide on, n showings in all.
  std::vector<std::string> showings(std::size_t n) {
    std::vector<std::string> out{current()};
    while (out.size() < n) out.push_back(step());
    return out;
  }
  // A case of a table starts from no messages, no turns and an empty list.
  void start_over() {
    sql("DELETE FROM Message");
    playback::report_stage(app, std::nullopt, std::nullopt);
    app.state<app::RotationCursors>().with([](app::RotationMap& m) { m.clear(); });
    app.state<app::Playlist>().with([](app::SlideList& l) { l = {}; });
  }
  void in_category(int id, int category) {
    message(id);
    sql(fmt::format("UPDATE Message SET MessageCategoryId = {} WHERE Id = {}", category, id));
  }
  // Items 2 and 3 after item 1: category 6 plays one offer a round, category 7 all it holds.
  void offer_categories() {
    sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (6, 0), (7, 1);"
        "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (2, 2, 6), (3, 3, 7);");
  }
  Events refresh(playback::RefreshKind kind = playback::RefreshKind::change) {
    const auto before = sink.events().size();
    playback::refresh_slides(app, sink, util::system_clock(), kind);
    put_in();
    auto all = sink.events();
    return Events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
};

TEST_F(RefreshTest, AnnouncesOnlyWhenThePlayingSlideIsGone) {
  message(1);
  message(2);
  EXPECT_EQ(refresh(), (Events{set_slide(1), kReady}));  // from empty: the first slide
  app.state<app::Playlist>().with([](app::SlideList& l) { l.index = 1; });
  EXPECT_EQ(refresh(), Events{});  // same list: nothing
  sql("DELETE FROM Message WHERE Id = 1");
  EXPECT_EQ(refresh(), Events{});  // slide 2 still there, now at index 0
  EXPECT_EQ(app.state<app::Playlist>().get().index, 0u);
  message(3);
  sql("DELETE FROM Message WHERE Id = 2");
  EXPECT_EQ(refresh(), (Events{set_slide(3), kReady}));
}

TEST_F(RefreshTest, NoContentOnlyAfterTheFirstSync) {
  EXPECT_EQ(refresh(), Events{});
  app.state<app::InitialSyncDone>().value = true;
  EXPECT_EQ(refresh(), (Events{kReady, R"(qv:no-content {"player_name":null})"}));
  sql("UPDATE Player SET Name = 'Lobby' WHERE Id = 1");
  EXPECT_EQ(refresh(), (Events{kReady, R"(qv:no-content {"player_name":"Lobby"})"}));
  message(1);
  EXPECT_EQ(refresh(), (Events{set_slide(1), kReady}));
}

// A second look at the same moment (a window boundary, a clock step) leaves the rotation where
// it is and lets a slide that left the list end its showing; pins still take over at once.
TEST_F(RefreshTest, ARecheckKeepsTheRotationAndThePlayingSlide) {
  sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (6, 0);"
      "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (2, 2, 6);");
  message(1);
  message(2);
  for (int id : {3, 4}) {
    message(id);
    sql(fmt::format("UPDATE Message SET MessageCategoryId = 6 WHERE Id = {}", id));
  }
  auto& playlist = app.state<app::Playlist>();
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& s : playback::playlist_view(playlist).slides) out.push_back(s.id);
    return out;
  };
  auto recheck = [&] {
    const auto before = sink.events().size();
    playback::refresh_slides(app, sink, util::system_clock(), playback::RefreshKind::recheck);
    return sink.events().size() - before;
  };
  refresh();
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(recheck(), 0u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2", "3"}));  // 3 again, not 4

  app.state<app::Playlist>().with([](app::SlideList& l) { l.index = 1; });
  put_in();
  sql("DELETE FROM Message WHERE Id = 2");  // its window closed while it plays
  EXPECT_EQ(recheck(), 0u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(playback::playlist_current(playlist)->id, "2");
  EXPECT_EQ(playback::playlist_step(playlist, 1).slide->id, "3");  // its showing ends, the rotation goes on
  put_in();
  EXPECT_TRUE(playback::playlist_step(playlist, 1).wrapped);
  EXPECT_EQ(refresh(), Events{});  // a change: the category still shows 3
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "3"}));
  playback::refresh_slides(app, sink, util::system_clock(), playback::RefreshKind::wrap);
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "4"}));  // the round moves it on

  message(9);
  sql("UPDATE Message SET IsPinned = 1, MessageCategoryId = NULL WHERE Id = 9");
  EXPECT_EQ(recheck(), 2u);  // the pin, and the ready stage
  EXPECT_EQ(ids(), std::vector<std::string>{"9"});
}

// Category 6 shows one message a round; its message 20 is on screen when an operator edits the
// category and the pass that brings the edit refreshes the list. The offer on screen plays on,
// unannounced, and the category goes on after it in the new order.
TEST_F(RefreshTest, AnEditOfAOneAtATimeCategoryLeavesTheOfferOnScreen) {
  struct Case {
    std::string name;
    std::string edit;
    std::vector<std::string> next;  // the showings after 20's
    bool gives_way = false;         // 20 itself can no longer play
  };
  const Case cases[] = {
      {"delete one before it", "DELETE FROM Message WHERE Id = 10", {"1", "30"}},
      {"delete the one after it", "DELETE FROM Message WHERE Id = 30", {"1", "40"}},
      {"add one sorting first", "INSERT INTO Message (Id, CompositionId, MessageCategoryId, SortOrder) VALUES (5, 1, 6, 0)",
       {"1", "30", "1", "40", "1", "5"}},
      {"reorder", "UPDATE Message SET SortOrder = 35 WHERE Id = 20", {"1", "40", "1", "10"}},
      {"reorder before it", "UPDATE Message SET SortOrder = 15 WHERE Id = 40", {"1", "30", "1", "10"}},
      {"move it to a category off the playlist", "UPDATE Message SET MessageCategoryId = 7 WHERE Id = 20",
       {"1", "30", "1", "40", "1", "10", "1", "30"}},
      {"move it to a category that plays all",
       "UPDATE Message SET MessageCategoryId = 5 WHERE Id = 20; UPDATE Message SET SortOrder = 100 WHERE Id = 20",
       {"1", "20", "30", "1", "20", "40"}},
      // Deleted while on screen: it gives way, and the one after it has the category's turn.
      {"delete it and the one after it", "DELETE FROM Message WHERE Id IN (20, 30)", {"1", "40", "1", "10"}, true},
  };
  sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (6, 0);"
      "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (2, 2, 6);");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    message(1);
    for (int id : {10, 20, 30, 40}) in_category(id, 6);
    message(5);  // its page; its row comes with the edit that adds it
    sql("DELETE FROM Message WHERE Id = 5");
    refresh();
    ASSERT_EQ(step(), "10");
    ASSERT_EQ(step(), "1");
    ASSERT_EQ(step(), "20");

    sql(c.edit);
    const auto announced = sink.of(playback::kSetSlideEvent).size();
    refresh();  // the pass that brought the edit
    if (c.gives_way) {
      EXPECT_EQ(sink.of(playback::kSetSlideEvent).size(), announced + 1);
      EXPECT_NE(current(), "20");
    } else {
      EXPECT_EQ(current(), "20");
      EXPECT_EQ(sink.of(playback::kSetSlideEvent).size(), announced);
      refresh();  // any further look (a pin, a window) leaves it too
      EXPECT_EQ(current(), "20");
    }
    std::vector<std::string> showings;
    if (c.gives_way) showings.push_back(current());
    while (showings.size() < c.next.size()) showings.push_back(step());
    EXPECT_EQ(showings, c.next);
  }
}

// The playing slide leaves the list, so the list starts again from its first slide: a
// one-at-a-time category whose offer was shown earlier in the round goes on to its next offer
// instead of showing it twice in a row; one whose offer was still to come keeps it.
TEST_F(RefreshTest, AListStartedAgainMidRoundShowsNoOfferTwiceInARow) {
  struct Case {
    std::string name;
    int steps;                       // steps from the list's first slide before the edit
    std::string edit;                // while the slide the steps reached plays
    std::vector<std::string> next;   // the showings from the announced slide on
  };
  const Case cases[] = {
      {"a slide after the offer deleted", 3, "DELETE FROM Message WHERE Id = 50", {"1", "2", "20", "1", "2", "30"}},
      {"a slide before the offer deleted", 0, "DELETE FROM Message WHERE Id = 1", {"2", "10", "50", "2", "20"}},
  };
  offer_categories();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    message(1);
    message(2);
    for (int id : {10, 20, 30}) in_category(id, 6);
    in_category(50, 7);
    refresh();
    ASSERT_EQ(current(), "1");
    for (int i = 0; i < c.steps; ++i) step();
    sql(c.edit);
    refresh();  // the pass that brought the edit
    EXPECT_EQ(showings(c.next.size()), c.next);
  }
}

// Category 6 is named by two playlist items, so it shows two offers a round. Its first offer
// has shown and the slide after it leaves the list while it plays: the list starts again, and
// the category goes on from the offer it showed last, not from the first of this round.
TEST_F(RefreshTest, AListStartedAgainGoesOnFromTheLastOfferShownOfACategoryNamedTwice) {
  sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (6, 0);"
      "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (2, 0, 6), (3, 2, 6);");
  message(1);
  message(2);
  for (int id : {10, 20, 30}) in_category(id, 6);
  refresh();
  ASSERT_EQ(current(), "10");  // the list: 10, 1, 2, 20
  ASSERT_EQ(step(), "1");
  sql("DELETE FROM Message WHERE Id = 1");
  refresh();
  EXPECT_EQ(showings(3), (std::vector<std::string>{"20", "2", "30"}));
}

// The playing slide (2) leaves the list, but on the list started again it has a place: the
// operator moved it into category 7 right after the offer 7 showed, so it takes 7's turn. The
// round still starts again, and category 6's next offer is not passed over for it.
TEST_F(RefreshTest, AListStartedAgainGivingThePlayingSlideAPlaceStillStartsAtItsFirstSlide) {
  sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (6, 0), (7, 0);"
      "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (2, -2, 6), (3, -1, 7);");
  message(1);
  message(2);
  for (int id : {40, 41}) in_category(id, 6);
  for (int id : {20, 30}) in_category(id, 7);
  refresh();
  ASSERT_EQ(current(), "40");  // the list: 40, 20, 1, 2
  for (int i = 0; i < 3; ++i) step();
  ASSERT_EQ(current(), "2");
  sql("UPDATE Message SET MessageCategoryId = 7, SortOrder = 25 WHERE Id = 2");
  refresh();
  EXPECT_EQ(showings(6), (std::vector<std::string>{"41", "2", "1", "40", "30", "1"}));
}

// Offer 20 has shown this round and is deleted once it has: its turn was had, and any later
// look at the list this round (a pin, a window, another pass) still knows it, so 30 comes next
// round instead of being put where the round has passed and skipped at the wrap.
TEST_F(RefreshTest, AnOfferDeletedAfterItsShowingHadItsTurnAtEveryLaterRefresh) {
  offer_categories();
  message(1);
  for (int id : {20, 30, 40}) in_category(id, 6);
  in_category(50, 7);
  refresh();
  ASSERT_EQ(current(), "1");  // the list: 1, 20, 50
  step();
  ASSERT_EQ(step(), "50");
  sql("DELETE FROM Message WHERE Id = 20");
  refresh();
  refresh();
  ASSERT_EQ(current(), "50");
  std::vector<std::string> showings;
  while (showings.size() < 3) showings.push_back(step());
  EXPECT_EQ(showings, (std::vector<std::string>{"1", "30", "50"}));
}

// At a wrap the new round begins at its first slide, also when the slide first in the old round
// has a later place in the new one (a category named twice gives it to its second item).
TEST_F(RefreshTest, AWrapStartsTheRoundAtItsFirstSlide) {
  sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (6, 0);"
      "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (2, 0, 6), (3, 2, 6);");
  message(1);
  for (int id : {10, 20, 30}) in_category(id, 6);
  refresh();
  EXPECT_EQ(showings(9), (std::vector<std::string>{"10", "1", "20", "30", "1", "10", "20", "1", "30"}));
}

// A pin plays over the list [1, offer of category 6, 50] and ends; the pin look (a change) and
// the window watch (a recheck, which lets the pin end its showing) notice its end in either
// order. The category's turn is kept across the pin, whatever list was on screen: its next offer
// shows once, and one still to come in the round is not passed over.
TEST_F(RefreshTest, APinNeitherRepeatsNorPassesOverAnOffer) {
  struct Case {
    std::string name;
    int steps;           // from the list's first slide before the pin comes
    bool watch_first;    // the window watch notices the pin's end before the pin look
    std::vector<std::string> after;  // the showings after the pin
  };
  const Case cases[] = {
      {"after the offer showed, the pin look first", 2, false, {"1", "20", "50", "1", "30"}},
      {"after the offer showed, the window watch first", 2, true, {"1", "20", "50", "1", "30"}},
      {"before the offer, the pin look first", 0, false, {"1", "10", "50", "1", "20"}},
      {"before the offer, the window watch first", 0, true, {"1", "10", "50", "1", "20"}},
  };
  offer_categories();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    message(1);
    for (int id : {10, 20, 30}) in_category(id, 6);
    in_category(50, 7);
    in_category(9, 7);
    sql("UPDATE Message SET IsPinned = 0, MessageCategoryId = NULL WHERE Id = 9");
    refresh();
    for (int i = 0; i < c.steps; ++i) step();
    sql("UPDATE Message SET IsPinned = 1 WHERE Id = 9");
    refresh();  // the pin look: the pin takes over
    ASSERT_EQ(current(), "9");
    ASSERT_EQ(step(), "9");  // it shows again and again while it lasts
    sql("UPDATE Message SET IsPinned = 0 WHERE Id = 9");
    if (c.watch_first) {
      refresh(playback::RefreshKind::recheck);
      ASSERT_EQ(current(), "9");  // it plays to the end of its showing
      step();
      refresh();  // the pin look, once the pin is off the screen: nothing more to do
    } else {
      refresh();
      refresh(playback::RefreshKind::recheck);
    }
    EXPECT_EQ(showings(c.after.size()), c.after);
  }
}

// Offer 10 is on screen when a pin cuts it. The pin may be a slide of the list itself: once it
// ends, the list goes on from the pin's own place, which may come before the offer. Either way
// the cut offer had its turn and the next one follows; one the pin came before still shows.
TEST_F(RefreshTest, AnOfferCutByAPinOfTheListItselfHadItsTurn) {
  struct Case {
    std::string name;
    int pin;
    int steps;         // from the list's first slide before the pin comes
    bool watch_first;  // the window watch notices the pin's end before the pin look
    std::vector<std::string> after;  // the showings once both have looked
  };
  const Case cases[] = {
      {"a pin from outside the list, the pin look first", 9, 1, false, {"1", "20", "50", "1", "30", "50"}},
      {"the list's first slide, the pin look first", 1, 1, false, {"1", "20", "50", "1", "30", "50"}},
      {"a pin from outside the list, the window watch first", 9, 1, true, {"1", "20", "50", "1", "30", "50"}},
      {"the list's first slide, the window watch first", 1, 1, true, {"20", "50", "1", "30", "50"}},
      {"a slide after the offer, the pin look first", 50, 1, false, {"50", "1", "20", "50", "1", "30"}},
      {"the list's first slide before the offer showed", 1, 0, false, {"1", "10", "50", "1", "20", "50"}},
  };
  offer_categories();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    message(1);
    for (int id : {10, 20, 30}) in_category(id, 6);
    in_category(50, 7);
    in_category(9, 7);
    sql("UPDATE Message SET MessageCategoryId = NULL WHERE Id = 9");
    refresh();
    for (int i = 0; i < c.steps; ++i) step();
    const std::string pin = std::to_string(c.pin);
    sql(fmt::format("UPDATE Message SET IsPinned = 1 WHERE Id = {}", c.pin));
    refresh();
    ASSERT_EQ(current(), pin);
    ASSERT_EQ(step(), pin);
    sql(fmt::format("UPDATE Message SET IsPinned = 0 WHERE Id = {}", c.pin));
    if (c.watch_first) {
      refresh(playback::RefreshKind::recheck);
      ASSERT_EQ(current(), pin);  // it plays to the end of its showing
      step();
      refresh();
    } else {
      refresh();
      refresh(playback::RefreshKind::recheck);
    }
    EXPECT_EQ(showings(c.after.size()), c.after);
  }
}

// A category named by two items, the pin of the list between them ([10, 1, 20] a round): the
// return from the pin goes on from the pin's place, so the item before it keeps the turn it
// had; moving it on would pass over its next offer.
TEST_F(RefreshTest, APinBetweenTwoItemsOfOneCategoryPassesNoOfferOver) {
  sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (6, 0);"
      "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (2, 0, 6), (3, 2, 6);");
  message(1);
  for (int id : {10, 20, 30, 40}) in_category(id, 6);
  refresh();
  ASSERT_EQ(current(), "10");
  sql("UPDATE Message SET IsPinned = 1 WHERE Id = 1");
  refresh();
  ASSERT_EQ(current(), "1");
  ASSERT_EQ(step(), "1");
  sql("UPDATE Message SET IsPinned = 0 WHERE Id = 1");
  refresh();
  refresh(playback::RefreshKind::recheck);
  EXPECT_EQ(showings(7), (std::vector<std::string>{"1", "20", "30", "1", "40", "10", "1"}));
}

// A one-at-a-time category put on the playlist while slide 2 plays: its first offer's turn
// comes in this round, above the slide playing or after it, or while the pass that brought it
// still downloads its pages (the list is refreshed once stored; a wrap comes before the files).
// The wrap that ends the round moves it on only once that offer showed, so its first offer is
// the first on screen.
TEST_F(RefreshTest, ACategoryPutOnThePlaylistMidRoundShowsItsFirstOfferFirst) {
  struct Case {
    std::string name;
    int sort_order;
    bool files_later = false;
  };
  const Case cases[] = {
      {"above the slide playing", 0}, {"after the slide playing", 3}, {"its pages still on their way", 3, true}};
  sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (6, 0)");
  auto& way = app.manage_once<playback::PassUnderWay>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    sql("DELETE FROM PlaylistItem WHERE Id = 2");
    message(1);
    message(2);
    for (int id : {10, 20, 30}) in_category(id, 6);
    refresh();
    ASSERT_EQ(step(), "2");
    if (c.files_later) {
      way.passes = 1;
      for (int id : {10, 20, 30}) std::filesystem::rename(slides / std::to_string(id), slides / fmt::format("{}.part", id));
    }
    sql(fmt::format("INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (2, {}, 6)", c.sort_order));
    refresh();  // the pass that brought it, once the lists are stored
    if (c.files_later) {
      ASSERT_EQ(step(), "1");  // a wrap while the files download
      for (int id : {10, 20, 30}) std::filesystem::rename(slides / fmt::format("{}.part", id), slides / std::to_string(id));
      way.passes = 0;
      refresh();  // the end of the pass
    }
    auto seen = showings(6);
    seen.erase(std::remove_if(seen.begin(), seen.end(), [](const std::string& id) { return id.size() < 2; }),
               seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"10", "20"}));
  }
}

// Outside pages play in the overlay window, which the page's stage reports never name: one
// counts as shown once the overlay shows it, so a category of outside pages still goes round,
// and one on screen plays to the end of its showing at a recheck.
TEST_F(RefreshTest, AnOutsidePageShownInTheOverlayHadItsTurn) {
  sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (6, 0);"
      "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (2, 2, 6);");
  app.manage_once<app::ExternalWebviewState>();
  message(1);
  for (int id : {10, 20, 30}) {
    in_category(id, 6);
    sql(fmt::format("UPDATE Message SET Text = '<data><url>https://news.example/{}</url><rendermode>webView"
                    "</rendermode></data>' WHERE Id = {}", id, id));
  }
  auto& playlist = app.state<app::Playlist>();
  // The page hands an outside page to the overlay (show_external_webview) instead of its stage.
  auto overlay_shows = [&] {
    const std::string url = playback::playlist_current(playlist)->url;
    app.state<app::ExternalWebviewState>().set(app::ExternalWebview{url, 1});
    playback::note_overlay_shown(playlist, url);
  };
  refresh();
  ASSERT_EQ(step(), "10");
  overlay_shows();
  sql("UPDATE Message SET EndOn = '2000-01-01T00:00:00Z' WHERE Id = 10");  // its window closes
  refresh(playback::RefreshKind::recheck);
  EXPECT_EQ(current(), "10");
  EXPECT_EQ(step(), "1");
  EXPECT_EQ(step(), "20");
  overlay_shows();
  EXPECT_EQ(step(), "1");
  EXPECT_EQ(step(), "30");
}

TEST_F(RefreshTest, WithoutADataFolderNothingChanges) {
  testing_support::EnvGuard no_home{"XDG_DATA_HOME", "HOME"};
  testing_support::LogLines log("vorlinax_app_lib::sync");
  message(1);
  EXPECT_EQ(refresh(), Events{});
  EXPECT_TRUE(app.state<app::Playlist>().get().slides.empty());
  EXPECT_TRUE(log.contains("warning refresh_slides: no app_data_dir: "));
}

TEST(QueryPlayerName, IsNoneForNullAndMissingRows) {
  testing_support::DbFile f;
  auto name = [&] {
    auto lock = f.db.lock();
    return playback::query_player_name(lock.conn());
  };
  EXPECT_EQ(name(), std::nullopt);
  f.sql("UPDATE Player SET Name = 'Hall' WHERE Id = 1");
  EXPECT_EQ(name(), "Hall");
  f.sql("DELETE FROM Player");
  EXPECT_EQ(name(), std::nullopt);
}

}  // namespace
