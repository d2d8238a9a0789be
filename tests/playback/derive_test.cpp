/*
 * Tests playback::derive_slides and derive_message_slide against a scratch database and a
 * temporary slides folder, with time held at Wednesday noon UTC by a ManualClock and the derive
 * logger captured at debug level. The fixture's add inserts a Message and its Composition, file
 * writes a page under "<slides>/<id>/", and on_disk does both. ids runs a whole derivation and
 * returns slide ids, while one derives a single message found through db::category_messages. The
 * cursors map lives across derivations in a test, which is how rotating categories keep their
 * turns.
 */
#include "playback/derive.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/db_file.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono;
using app::Slide;
using app::SlideKind;

// Wednesday 5 March 2025, 12:00 UTC.
const util::SysTime kWednesdayNoon = sys_days{2025y / March / 5} + 12h;

// Renders an optional as an SQL literal, a quoted string, a number or NULL, so an unset Msg field
// inserts NULL.
std::string q(const std::optional<std::string>& v) { return v ? fmt::format("'{}'", *v) : "NULL"; }
std::string q(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

// One Message row; unset optionals become NULL columns, and file defaults to "index.html" so a
// message has a composition file name unless a test clears it.
struct Msg {
  std::int64_t id;
  std::optional<std::int64_t> category;
  std::optional<std::string> file = "index.html";
  std::optional<std::int64_t> duration;
  std::optional<std::int64_t> pages;
  std::optional<std::string> days, start, end;
  bool pinned = false;
  std::optional<std::string> text;
  std::optional<std::int64_t> sort;
};

struct DeriveTest : ::testing::Test {
  // Held at UTC for the whole test, so the weekday and time-of-day gates see the same day and hour
  // as the clock's UTC time.
  testing_support::ScopedTz tz{"UTC"};
  testing_support::DbFile f;
  testing_support::TempDir slides;
  testing_support::ManualClock clock{kWednesdayNoon};
  app::RotationMap cursors;
  testing_support::LogCapture capture{spdlog::level::debug};
  // Narrows the captured lines to the derive logger, which log.contains searches.
  testing_support::LogLines log{"vorlinax_app_lib::derive"};

  void add(const Msg& m) {
    // Each message gets composition id + 1000; INSERT OR IGNORE lets a test add the same message
    // id again after DELETE FROM Message, keeping the composition and its first file name.
    f.sql(fmt::format("INSERT OR IGNORE INTO Composition (Id, FileName) VALUES ({}, {});", m.id + 1000, q(m.file)));
    f.sql(fmt::format(
        "INSERT INTO Message (Id, CompositionId, MessageCategoryId, Duration, PagesCount, PublishDays, "
        "PublishStartTime, PublishEndTime, IsPinned, Text, SortOrder) VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {})",
        m.id, m.id + 1000, q(m.category), q(m.duration), q(m.pages), q(m.days), q(m.start), q(m.end), m.pinned ? 1 : 0,
        q(m.text), q(m.sort)));
  }
  void file(std::int64_t id, const std::string& name) {
    // Pages live at "<slides>/<id>/<name>"; a name with subfolders gets them created.
    auto path = slides.path() / std::to_string(id) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  void on_disk(const Msg& m) {
    add(m);
    file(m.id, *m.file);
  }
  // module_seconds is the duration of module items, 45 giving 45000 ms in ModulesAndUseAllItems.
  std::vector<Slide> derive(std::uint64_t module_seconds = 30) {
    return playback::derive_slides(f.db, slides.path(), cursors, module_seconds, clock.fn());
  }
  std::vector<std::string> ids(std::uint64_t module_seconds = 30) {
    std::vector<std::string> out;
    for (const auto& s : derive(module_seconds)) out.push_back(s.id);
    return out;
  }
  // Needs m.category; returns nullopt when the category query leaves the row out (a day or time
  // gate) or derive_message_slide refuses it.
  std::optional<Slide> one(const Msg& m) {
    add(m);
    auto rows = db::category_messages(f.db, *m.category, clock.fn());
    for (const auto& r : rows.value())
      if (r.id == m.id) return playback::derive_message_slide(f.db, r, slides.path(), clock.fn());
    return std::nullopt;
  }
  std::string url(std::int64_t id, const std::string& page) {
    // The address a message page is expected at on the local server, the id both as folder and as
    // query.
    return fmt::format("http://127.0.0.1:9443/{}/{}?id={}", id, page, id);
  }
};

using Ids = std::vector<std::string>;

// A pin takes over only with a slide that can play; until then the playlist under it plays.
TEST_F(DeriveTest, ActivePinnedMessagesOverrideThePlaylistOnceTheirPageCanPlay) {
  f.sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (5, 1); INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (1, 1, 5)");
  on_disk({.id = 2, .category = 5});
  // Pinned, but with no page on disk yet, so it cannot play.
  add({.id = 1, .pinned = true});
  bool pinned = true;
  auto derive_ids = [&] {
    Ids out;
    // The last pointer receives whether the result is the pinned list.
    for (const auto& s : playback::derive_slides(f.db, slides.path(), cursors, 30, clock.fn(), {}, &pinned))
      out.push_back(s.id);
    return out;
  };
  // With no playable pin the playlist's message 2 plays, pinned comes back false, and only the
  // "can play yet" line is logged.
  EXPECT_EQ(derive_ids(), Ids{"2"});
  EXPECT_FALSE(pinned);
  EXPECT_TRUE(log.contains("info no active pinned slide can play yet — the playlist plays"));
  EXPECT_FALSE(log.contains("normal playlist overridden"));

  add({.id = 3, .days = "2", .pinned = true});  // Tuesdays only: its page is there, its day is not
  file(3, "index.html");
  // A pin blocked by its weekday adds nothing either, so the playlist still plays.
  EXPECT_EQ(derive_ids(), Ids{"2"});

  file(1, "index.html");
  // Once message 1 has a page, the pinned list replaces the playlist entirely, not alongside it.
  EXPECT_EQ(derive_ids(), Ids{"1"});
  EXPECT_TRUE(pinned);
  EXPECT_TRUE(log.contains("info derived 1 pinned slide(s) — normal playlist overridden"));
  f.sql("UPDATE Message SET IsPinned = 0 WHERE Id = 1");
  EXPECT_EQ(derive_ids(), Ids{"2"});
  EXPECT_FALSE(pinned);
  // Back on the playlist, the summary line counts items and their kinds.
  EXPECT_TRUE(log.contains("info derived 1 slides from 1 playlist items (modules=0, playAll=1, rotate-pending=0)"));
}

// StartOn and EndOn are instants whatever their offset or fraction, in every way a message is
// selected: a category that plays all, one that rotates, a "use all categories" item and a pin.
// A bound without an offset still compares as text (now: 12:00Z).
TEST_F(DeriveTest, WindowsWithOffsetsHoldOnlyInsideThemInEverySelection) {
  // Bounds with offsets compare as instants; the comments mark where comparing as text would give
  // the other answer.
  struct Case {
    std::optional<std::string> start, end;
    bool inside;
  } cases[] = {
      {"2025-03-05T16:30:00+05:00", std::nullopt, true},          // 11:30Z
      {"2025-03-05T17:30:00+05:00", std::nullopt, false},         // 12:30Z, before 12:00 as text
      {std::nullopt, "2025-03-05T16:30:00+05:00", false},         // ended 11:30Z, after 12:00 as text
      {std::nullopt, "2025-03-05T17:30:00+05:00", true},
      {"2025-03-05T04:30:00-08:00", std::nullopt, false},         // 12:30Z, before 12:00 as text
      {std::nullopt, "2025-03-05T04:30:00-08:00", true},          // ends 12:30Z
      {"2025-03-05T03:30:00-08:00", "2025-03-05T04:30:00-08:00", true},
      {"2025-03-05T12:00:00Z", "2025-03-05T12:00:00Z", true},     // both ends inclusive
      {"2025-03-05T12:00:00.001Z", std::nullopt, false},
      {std::nullopt, "2025-03-05T11:59:59.999Z", false},
      {"2025-03-05T12:00:00+00:00", "2025-03-05T12:00:00+00:00", true},
      {"2025-03-05T12:00:01+00:00", std::nullopt, false},
      {std::nullopt, "2025-03-05T17:00:00.5+05:00", true},        // 12:00:00.5Z
      {"2025-03-05T17:00:00.000000001+05:00", std::nullopt, false},
      {std::nullopt, "2025-03-05T06:59:59.999999999-05:00", false},
      {"0001-01-01T00:00:00+01:00", "9999-12-31T23:59:59-05:00", true},
      {"2025-03-05T11:00:00", std::nullopt, true},                // no offset: as text
      {std::nullopt, "2025-03-05T11:00:00", false},
      {"2025-03-05T13:00:00", std::nullopt, false},
  };
  enum class Way { play_all, rotate, use_all, pinned };
  // Every case runs through each of the four ways a message can be selected.
  for (const Way way : {Way::play_all, Way::rotate, Way::use_all, Way::pinned}) {
    for (const auto& c : cases) {
      // Clearing the three tables and the cursors starts each case with no category, item or
      // rotation turn left over.
      f.sql("DELETE FROM Message; DELETE FROM PlaylistItem; DELETE FROM MessageCategory;");
      cursors.clear();
      switch (way) {
        case Way::play_all:
        case Way::rotate:
          f.sql(fmt::format("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (5, {});"
                            "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (1, 1, 5)",
                            way == Way::play_all ? 1 : 0));
          break;
        case Way::use_all:
          // A use-all item plays published categories, so category 5 is published here instead of
          // named.
          f.sql("INSERT INTO PlaylistItem (Id, SortOrder, UseAllMessageCategories) VALUES (1, 1, 1);"
                "DELETE FROM PublishedCategory; INSERT INTO PublishedCategory (Id) VALUES (5)");
          break;
        case Way::pinned:
          // A pinned message needs no playlist item to be selected.
          break;
      }
      on_disk({.id = 1, .category = 5, .pinned = way == Way::pinned});
      // Msg has no fields for StartOn and EndOn, so they are set afterwards.
      f.sql(fmt::format("UPDATE Message SET StartOn = {}, EndOn = {} WHERE Id = 1", q(c.start), q(c.end)));
      EXPECT_EQ(ids(), c.inside ? Ids{"1"} : Ids{}) << static_cast<int>(way) << " " << q(c.start) << " " << q(c.end);
    }
  }
}

TEST_F(DeriveTest, WeekdayGateCountsSundayZero) {
  f.sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (5, 1); INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (1, 1, 5)");
  // PublishDays is a comma list of weekday numbers from Sunday 0 to Saturday 6, with spaces
  // allowed around entries; "01" is not Monday, "7" matches no day, and a list of only spaces
  // blocks no day.
  struct Case {
    const char* days;
    sys_days day;
    bool plays;
  } cases[] = {
      {" 1 , 3,5 ", 2025y / March / 3, true},   // Monday
      {" 1 , 3,5 ", 2025y / March / 5, true},   // Wednesday
      {" 1 , 3,5 ", 2025y / March / 7, true},   // Friday
      {" 1 , 3,5 ", 2025y / March / 4, false},  // Tuesday
      {"01", 2025y / March / 3, false},
      {"0", 2025y / March / 9, true},           // Sunday
      {"7", 2025y / March / 9, false},
      {"6", 2025y / March / 8, true},           // Saturday
      {"   ", 2025y / March / 4, true},
  };
  // Ids start at 11, so the seventh case, "7", is message 17, the id the log check below expects.
  std::int64_t id = 10;
  for (const auto& c : cases) {
    f.sql("DELETE FROM Message");
    on_disk({.id = ++id, .category = 5, .days = c.days});
    // Noon on the case's day, since only the weekday matters.
    clock.set(c.day + 12h);
    EXPECT_EQ(ids(), c.plays ? Ids{std::to_string(id)} : Ids{}) << c.days << " " << util::rfc3339_utc(c.day);
  }
  // The skip line names the blocked message and its raw gate fields.
  EXPECT_TRUE(log.contains(R"(debug derive: skipping slide 17 — weekplanner blocks now (days=Some("7") start=None end=None))"));
}

TEST_F(DeriveTest, TimeGateIsInclusiveAtMinuteResolution) {
  // Start and end compare at minute resolution, both inclusive: end 17:00 still plays at 17:00:59
  // but not at 17:01, and "08:00:30" plays at 08:00. A start after the end (22:00 to 06:00) blocks
  // both sides of midnight; unreadable "8am" and "24:00" act as if absent, so only the other bound
  // applies, and " 9:5 " reads as 09:05.
  struct Case {
    std::optional<std::string> start, end;
    seconds now;
    bool plays;
  } cases[] = {
      {"08:00", "17:00", 17h + 59s, true},  {"08:00", "17:00", 17h + 1min, false},
      {"08:00", "17:00", 7h + 59min, false}, {"08:00:30", std::nullopt, 8h, true},
      {"22:00", "06:00", 23h, false},       {"22:00", "06:00", 3h, false},
      {"8am", "17:00", 3h, true},           {"8am", "17:00", 18h, false},
      {" 9:5 ", std::nullopt, 9h + 5min, true}, {"24:00", std::nullopt, 1h, true},
  };
  // Written once: each case deletes and re-adds message 1, and its page stays on disk.
  file(1, "index.html");
  for (const auto& c : cases) {
    clock.set(sys_days{2025y / March / 5} + c.now);
    f.sql("DELETE FROM Message");
    EXPECT_EQ(one({.id = 1, .category = 5, .start = c.start, .end = c.end}).has_value(), c.plays)
        << c.start.value_or("-") << " " << c.end.value_or("-") << " " << c.now.count();
  }
}

TEST_F(DeriveTest, OneAtATimeCategoriesRotateThroughTheirMessages) {
  f.sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (5, 0); INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (1, 1, 5)");
  on_disk({.id = 1, .category = 5, .sort = 1});
  on_disk({.id = 2, .category = 5, .sort = 2});
  on_disk({.id = 3, .category = 5, .sort = 3});
  // Each derivation moves the one-at-a-time item on by one message in SortOrder, wrapping after
  // the last.
  EXPECT_EQ(ids(), Ids{"1"});
  EXPECT_EQ(ids(), Ids{"2"});
  EXPECT_EQ(ids(), Ids{"3"});
  EXPECT_EQ(ids(), Ids{"1"});
  // Message 2 blocked by its time window: its turn adds nothing, the next shows message 3.
  f.sql("UPDATE Message SET PublishStartTime = '23:00' WHERE Id = 2");
  // A blocked message still takes its turn, leaving the list empty, and the summary counts the
  // item as rotate-pending.
  EXPECT_EQ(ids(), Ids{});
  EXPECT_EQ(ids(), Ids{"3"});
  EXPECT_TRUE(log.contains("rotate-pending=1"));
  // The message it showed last is deleted: the one after it comes next.
  EXPECT_EQ(cursors[5].turns, std::vector<std::int64_t>{3});
  f.sql("DELETE FROM Message WHERE Id = 3");
  // With 3 gone the turn goes past it, wrapping to message 1.
  EXPECT_EQ(ids(), Ids{"1"});
  EXPECT_EQ(cursors[5].turns, std::vector<std::int64_t>{1});
  // Taken off the playlist, it forgets its turns (no cursor stays for it); put back, it starts
  // at its first message.
  f.sql("DELETE FROM PlaylistItem");
  EXPECT_EQ(ids(), Ids{});
  // A derivation with no item naming category 5 drops its cursor, so a later item starts from its
  // first message.
  EXPECT_FALSE(cursors.contains(5));
  f.sql("INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (1, 1, 5)");
  EXPECT_EQ(ids(), Ids{"1"});
}

// A category named by two playlist items shows two messages a round, in turn, and an edit
// leaves each item with the message it shows.
TEST_F(DeriveTest, ACategoryNamedTwiceShowsItsMessagesInTurn) {
  f.sql("INSERT INTO MessageCategory (Id, PlayAllMessages) VALUES (5, 0);"
        "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (1, 1, 5), (2, 2, 5)");
  for (std::int64_t id : {1, 2, 3}) on_disk({.id = id, .category = 5, .sort = id});
  // Two items naming one rotating category show two different messages, 1 then 2.
  EXPECT_EQ(ids(), (Ids{"1", "2"}));
  auto again = [&] {
    Ids out;
    // Round::goes_on repeats the round in progress; the default call starts a new one, moving on
    // by two messages since two items share the category.
    for (const auto& s : playback::derive_slides(f.db, slides.path(), cursors, 30, clock.fn(), {}, nullptr,
                                                       playback::Round::goes_on))
      out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(again(), (Ids{"1", "2"}));
  EXPECT_EQ(ids(), (Ids{"3", "1"}));
  // Message 4 sorts first; the repeated round keeps 3 and 1, and the next rounds give 2, 3 and
  // then 4, 1 in the new order.
  on_disk({.id = 4, .category = 5, .sort = 0});
  EXPECT_EQ(again(), (Ids{"3", "1"}));
  EXPECT_EQ(ids(), (Ids{"2", "3"}));
  EXPECT_EQ(ids(), (Ids{"4", "1"}));
}

// An "all categories" item plays the categories the player reads: those it publishes and those
// its playlist names, never one it no longer reads whose messages are still stored.
TEST_F(DeriveTest, AllCategoriesPlaysTheCategoriesThePlayerReads) {
  f.sql("INSERT INTO MessageCategory (Id, PlayAllMessages, SortOrder) VALUES (5, 1, 2), (6, 1, 1), (7, 1, 0);"
        "INSERT INTO PlaylistItem (Id, SortOrder, UseAllMessageCategories) VALUES (1, 1, 1);"
        "INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES (2, 2, 6);"
        "INSERT INTO PublishedCategory (Id) VALUES (5)");
  on_disk({.id = 50, .category = 5});
  on_disk({.id = 60, .category = 6});
  on_disk({.id = 70, .category = 7});
  // The use-all item covers published 5 and playlist-named 6 in category SortOrder, 60 before 50,
  // then item 2 shows 60 again; 70's category is neither published nor named.
  EXPECT_EQ(ids(), (Ids{"60", "50", "60"}));
  f.sql("DELETE FROM PublishedCategory");
  // With nothing published, the use-all item covers only the named category 6.
  EXPECT_EQ(ids(), (Ids{"60", "60"}));
}

TEST_F(DeriveTest, DurationsAndPagesMultiplyWithSaturation) {
  // Duration seconds times pages gives milliseconds: zero, negative or missing durations fall back
  // to 10 s (0 × 3 pages gives 30000), a page count of 1, 0 or beyond uint32 leaves pages unset,
  // and products past 64 bits saturate at UINT64_MAX.
  struct Case {
    std::optional<std::int64_t> duration, pages;
    std::optional<std::uint64_t> ms;
    std::optional<std::uint32_t> slide_pages;
  } cases[] = {
      {5, 3, 15000, 3},
      {0, 3, 30000, 3},
      {5, 1, 5000, std::nullopt},
      {std::nullopt, std::nullopt, 10000, std::nullopt},
      {-4, 0, 10000, std::nullopt},
      {5, 4294967296, 5000, std::nullopt},
      {INT64_MAX, std::nullopt, UINT64_MAX, std::nullopt},
      {1LL << 60, 2, UINT64_MAX, 2},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    // Each case has its own id and page, so one finds only that message.
    file(id, "index.html");
    auto slide = one({.id = id, .category = 5, .duration = c.duration, .pages = c.pages});
    ASSERT_TRUE(slide) << id;
    EXPECT_EQ(slide->duration_ms, c.ms) << id;
    EXPECT_EQ(slide->pages, c.slide_pages) << id;
    EXPECT_EQ(slide->kind, SlideKind::iframe);
  }
}

// The rendered "<id>.html" is preferred over the composition file, and one of the two must exist.
TEST_F(DeriveTest, PrefersTheRenderedPageAndNeedsOneOfTheTwo) {
  file(1, "pages/t.html");
  auto raw = one({.id = 1, .category = 5, .file = "pages/t.html"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->url, url(1, "pages/t.html"));
  file(1, "1.html");
  f.sql("DELETE FROM Message");
  // Once "1.html" exists it wins over the composition file.
  EXPECT_EQ(one({.id = 1, .category = 5, .file = "pages/t.html"})->url, url(1, "1.html"));

  // Message 2 has neither file; the log lists both paths it looked for.
  EXPECT_FALSE(one({.id = 2, .category = 5}));
  EXPECT_TRUE(log.contains(fmt::format("info derive: skipping slide 2 — no template on disk (looked for {} and {})",
                                       (slides.path() / "2" / "2.html").string(),
                                       (slides.path() / "2" / "index.html").string())));
  // A file name that climbs out of the folder counts as not on disk.
  std::filesystem::create_directories(slides.path() / "3");
  std::ofstream(slides.path() / "escape.html") << "x";
  // The escaping file exists, yet a name leading out of the message folder is refused, as is an
  // empty name.
  EXPECT_FALSE(one({.id = 3, .category = 5, .file = "../escape.html"}));
  EXPECT_FALSE(one({.id = 4, .category = 5, .file = ""}));

  // The address names the file percent-encoded, each segment on its own.
  file(5, "a b/#x%é.html");
  // Each path segment is encoded on its own, so '/' stays while space, '#', '%' and the UTF-8
  // bytes of é are escaped.
  EXPECT_EQ(one({.id = 5, .category = 5, .file = "a b/#x%é.html"})->url,
            "http://127.0.0.1:9443/5/a%20b/%23x%25%C3%A9.html?id=5");
}

TEST_F(DeriveTest, WaitsForEveryRequiredAttachment) {
  // Required files are named "<id>-<first 8 hash chars>.<extension>", or "<id>.bin" with neither
  // hash nor path; "Photo-Thumb.JPG" and the exact kinds "IsOrigin" and "IsSnapShot" need no file,
  // while "photo.thumb.jpg" and lowercase "isorigin" do.
  EXPECT_EQ(playback::required_attachment_files({
                {1, "aaaaaaaaaa", "Photo-Thumb.JPG", std::nullopt},
                {2, "bbbbbbbbbb", "photo.thumb.jpg", std::nullopt},
                {3, std::nullopt, std::nullopt, std::nullopt},
                {4, "cc", "x.png", "IsOrigin"},
                {5, "dd", "x.png", "IsSnapShot"},
                {6, "ee", "x.png", "isorigin"},
            }),
            (std::vector<std::string>{"2-bbbbbbbb.jpg", "3.bin", "6-ee.png"}));

  file(1, "index.html");
  f.sql("INSERT INTO Attachment (Id, MessageId, Path, Hash) VALUES (40, 1, 'a.png', 'abcdef0123'), "
        "(41, 1, 'a-thumb.png', 'ff')");
  // Only attachment 40 is required, since 41 is a "-thumb" file, so 40's missing file blocks the
  // slide.
  EXPECT_FALSE(one({.id = 1, .category = 5}));
  EXPECT_TRUE(log.contains("info derive: skipping slide 1 — attachment 40-abcdef01.png not downloaded yet"));
  file(1, "40-abcdef01.png");
  f.sql("DELETE FROM Message");
  // Re-added after the attachment's file arrived, it plays.
  EXPECT_TRUE(one({.id = 1, .category = 5}));

  // A rendered page names only files that were on disk when it was written: it plays on while
  // a new attachment is on its way.
  file(1, "1.html");
  f.sql("INSERT INTO Attachment (Id, MessageId, Path, Hash) VALUES (42, 1, 'b.png', '99')");
  f.sql("DELETE FROM Message");
  auto kept = one({.id = 1, .category = 5});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->url, url(1, "1.html"));
}

TEST_F(DeriveTest, ExternalWebPagesNeedUrlAndWebViewMode) {
  const std::string page = "<data><url>https://news.example/</url><rendermode>webView</rendermode></data>";
  // An external page is a url with rendermode webView in the message text; whitespace around the
  // XML is allowed.
  auto slide = one({.id = 1, .category = 5, .text = "  " + page + "\n"});
  ASSERT_TRUE(slide);
  // No page is written for message 1: an external slide takes the url as given and defaults to 30
  // s.
  EXPECT_EQ(*slide, (Slide{.id = "1", .url = "https://news.example/", .kind = SlideKind::externalwebview,
                           .duration_ms = 30000}));
  EXPECT_EQ(one({.id = 2, .category = 5, .duration = 7, .text = page})->duration_ms, 7000u);
  // Without a composition file name it never plays; with another mode it is a template message.
  EXPECT_FALSE(one({.id = 3, .category = 5, .file = std::nullopt, .text = page}));
  file(4, "index.html");
  // With another render mode and a page on disk, the message plays as an ordinary template slide.
  EXPECT_EQ(one({.id = 4, .category = 5, .text = "<data><url>u</url><rendermode>iframe</rendermode></data>"})->kind,
            SlideKind::iframe);
}

TEST_F(DeriveTest, ModulesAndUseAllItems) {
  // Modules 8 and 9 have an empty and a NULL file name and item 5 names missing module 99 with a
  // zero use-all flag, so the five items yield four slides.
  f.sql(R"(
    INSERT INTO Module (Id, FileName) VALUES (7, 'mod.html'), (8, ''), (9, NULL);
    INSERT INTO MessageCategory (Id, SortOrder) VALUES (20, 2), (21, 1);
    INSERT INTO PlaylistItem (Id, SortOrder, ModuleId, MessageCategoryId, UseAllMessageCategories) VALUES
      (1, 1, 7, NULL, NULL), (2, 2, 8, NULL, NULL), (3, 3, 9, NULL, NULL), (4, 4, NULL, NULL, 1), (5, 5, 99, NULL, 0);
    INSERT INTO PublishedCategory (Id) VALUES (20), (21), (22);
  )");
  on_disk({.id = 1, .category = 20});
  on_disk({.id = 2, .category = 21});
  on_disk({.id = 3, .category = 22});
  auto slides_out = derive(45);
  ASSERT_EQ(slides_out.size(), 4u);
  EXPECT_EQ(slides_out[0], (Slide{.id = "module-7", .url = "http://127.0.0.1:9443/modules/7/mod.html?id=7",
                                  .kind = SlideKind::iframe, .duration_ms = 45000}));
  // The use-all item plays published categories in SortOrder, 21 (message 2) before 20 (message
  // 1), then 22, which has no MessageCategory row.
  EXPECT_EQ((Ids{slides_out[1].id, slides_out[2].id, slides_out[3].id}), (Ids{"2", "1", "3"}));
  EXPECT_TRUE(log.contains("derived 4 slides from 5 playlist items (modules=1, playAll=3, rotate-pending=0)"));
  // A module's duration of module_seconds × 1000 saturates at UINT64_MAX instead of wrapping.
  EXPECT_EQ(derive(UINT64_MAX / 10)[0].duration_ms, UINT64_MAX);
}

}  // namespace
