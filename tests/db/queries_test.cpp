/*
 * Tests the read helpers in db/queries against a fresh DbFile per test: player settings, message
 * fields, message selection by category, pin and time, playlist order and modules. Tests seed rows
 * with raw SQL and compare whole rows or vectors, so the expected values also fix the sort orders.
 * Time-dependent queries take either a util::Clock from fixed() or an ISO-8601 text for now, so
 * results never depend on the real clock. Helpers that return an expected-like value carry the
 * SQLite or type error text. Quiet helpers fall back to nullopt, false or a default instead.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "db/queries.h"
#include "support/db_file.h"

using namespace std::chrono;
using testing_support::DbFile;

namespace {

// kNoon and kNoonText are the same instant: one for calls that take a clock, one for calls that
// take text.
const sys_time<seconds> kNoon = sys_days{2024y / May / 10} + 12h;
const std::string kNoonText = "2024-05-10T12:00:00+00:00";

// The returned clock gives t on every call, so a window can be checked exactly at a boundary and
// one second before it.
util::Clock fixed(system_clock::time_point t) {
  return [t] { return t; };
}

// Reduces rows to their ids, so the order checks stay short.
std::vector<std::int64_t> ids(const std::vector<db::MessageRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

}  // namespace

TEST(PlayerQueries, NewFileDefaults) {
  DbFile f;
  // A fresh file already holds a Player row with Id 1, which the later UPDATE ... WHERE Id = 1
  // statements rely on.
  EXPECT_EQ(db::load_activation_code(f.db), std::nullopt);
  auto enabled = db::player_enabled_and_name(f.db);
  EXPECT_TRUE(enabled.enabled);
  EXPECT_EQ(enabled.name, std::nullopt);
  EXPECT_EQ(db::restart_cron(f.db), "0 5 * * *");
  auto net = db::ip_and_mac(f.db);
  EXPECT_EQ(net.ip, std::nullopt);
  EXPECT_EQ(net.mac, std::nullopt);
}

TEST(PlayerQueries, ActivationCodeComesBackAsStoredAndEmptyMeansNone) {
  DbFile f;
  f.sql("UPDATE Player SET ActivationCode = ' AB 12 ' WHERE Id = 1");
  // Surrounding spaces are kept: the code is not trimmed.
  EXPECT_EQ(db::load_activation_code(f.db), " AB 12 ");
  f.sql("UPDATE Player SET ActivationCode = '' WHERE Id = 1");
  // An empty string reads the same as no code.
  EXPECT_EQ(db::load_activation_code(f.db), std::nullopt);
}

TEST(PlayerQueries, QuietReadsFallBackAndRestartCronFails) {
  DbFile f;
  f.sql("UPDATE Player SET RestartCron = NULL, IsEnabled = NULL, Name = 'x' WHERE Id = 1");
  // A NULL RestartCron is an error, not the "0 5 * * *" seen on a new file.
  EXPECT_FALSE(db::restart_cron(f.db));
  auto enabled = db::player_enabled_and_name(f.db);  // a NULL flag is a read error
  EXPECT_FALSE(enabled.enabled);
  // The Name 'x' is lost too, because the whole read fails.
  EXPECT_EQ(enabled.name, std::nullopt);

  f.sql("UPDATE Player SET ActivationCode = 'C0DE', IPAddress = '10.0.0.2' WHERE Id = 1");
  // With no Player row, the values just set are never returned. Enabled now reads false, so the
  // true on a new file comes from the row, not from a fallback.
  f.sql("DELETE FROM Player; DELETE FROM Playlist");
  EXPECT_EQ(db::load_activation_code(f.db), std::nullopt);
  EXPECT_FALSE(db::player_enabled_and_name(f.db).enabled);
  EXPECT_EQ(db::ip_and_mac(f.db).ip, std::nullopt);
  EXPECT_EQ(db::playlist_modified_on(f.db), std::nullopt);
  auto cron = db::restart_cron(f.db);
  ASSERT_FALSE(cron);
  EXPECT_EQ(cron.error(), "query returned no rows");
}

TEST(MessageQueries, DurationFallsBackToFourteen) {
  DbFile f;
  f.sql("INSERT INTO Message (Id, Duration) VALUES (1, 0), (2, NULL), (3, -5), (4, 20), (5, 'abc')");
  // Zero, NULL, negative, non-numeric and missing (99) all give 14, and only the positive 20 is
  // kept.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {{1, 14}, {2, 14}, {3, 14}, {4, 20}, {5, 14}, {99, 14}};
  for (auto [id, seconds] : cases) EXPECT_EQ(db::message_duration(f.db, id), seconds) << "message " << id;
}

TEST(MessageQueries, NamesTextsAndAttachments) {
  DbFile f;
  f.sql(
      "INSERT INTO MessageCategory (Id, Name, PlayAllMessages) VALUES (3, 'news', 1);"
      "INSERT INTO Composition (Id, FileName) VALUES (40, 'tpl.html');"
      "INSERT INTO Message (Id, Name, Text, MessageContentType, CompositionId, MessageCategoryId, Source) VALUES "
      "(1, NULL, NULL, NULL, NULL, NULL, 'player'), (2, 'hello', '<x/>', 'Video-Image', 40, 3, 'player'),"
      "(3, 'gone', NULL, NULL, 41, 8, 'category:8');"
      "INSERT INTO Attachment (Id, MessageId, Hash, Path, Description) VALUES (7, 2, 'h7', 'a.png', NULL),"
      "(8, 2, NULL, NULL, 'IsOrigin'), (9, 3, 'h9', 'b.png', NULL);");

  // A NULL message name reads as an empty string, and no category gives no name and a false flag.
  EXPECT_EQ(db::message_and_category_names(f.db, 1), (db::MessageAndCategoryNames{"", std::nullopt, false}));
  EXPECT_EQ(db::message_and_category_names(f.db, 2), (db::MessageAndCategoryNames{"hello", "news", true}));
  // Category 8 has no row, so message 3 reads as if it had no category.
  EXPECT_EQ(db::message_and_category_names(f.db, 3), (db::MessageAndCategoryNames{"gone", std::nullopt, false}));
  EXPECT_EQ(db::message_and_category_names(f.db, 99), std::nullopt);

  EXPECT_EQ(db::message_text(f.db, 2), "<x/>");
  EXPECT_EQ(db::message_text(f.db, 1), std::nullopt);
  EXPECT_EQ(db::message_content_type(f.db, 2), "Video-Image");
  EXPECT_EQ(db::message_template_file(f.db, 2), "tpl.html");
  EXPECT_EQ(db::message_template_file(f.db, 3), std::nullopt);  // composition row missing

  // Only message 2's attachments come back; attachment 9 of message 3 is left out, and NULL
  // columns stay nullopt.
  auto attachments = db::message_attachments(f.db, 2);
  ASSERT_TRUE(attachments) << attachments.error();
  EXPECT_EQ(*attachments, (std::vector<db::AttachmentRow>{{7, "h7", "a.png", std::nullopt},
                                                          {8, std::nullopt, std::nullopt, "IsOrigin"}}));
  // Counts by exact Source match, so 'category:8' is not counted as "player".
  EXPECT_EQ(testing_support::count_messages_for_source(f.db, "player"), 2);
  EXPECT_EQ(testing_support::count_messages_for_source(f.db, "pinned"), 0);
  auto all = db::message_ids(f.db);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::int64_t>{1, 2, 3}));
}

// Each column below holds a value of a storage class or encoding the reads do not accept.
TEST(MessageQueries, ReadsDoNotConvertStorageClasses) {
  DbFile f;
  f.sql("INSERT INTO Attachment (Id, MessageId, Hash) VALUES (1, 5, X'00');"
        "INSERT INTO Message (Id, Duration, MessageCategoryId, Text) VALUES (5, 'ten', 3, CAST(X'C328' AS TEXT))");
  auto attachments = db::message_attachments(f.db, 5);
  ASSERT_FALSE(attachments);
  // The error names the SQLite storage class, the column index and the column name; Hash is the
  // second selected column.
  EXPECT_EQ(attachments.error(), "invalid column type Blob at index 1, name Hash");
  auto rows = db::category_messages(f.db, 3, fixed(kNoon));
  ASSERT_FALSE(rows);
  // Unlike message_duration, which turns 'abc' into 14, this read fails on a text Duration.
  EXPECT_EQ(rows.error(), "invalid column type Text at index 2, name Duration");
  EXPECT_EQ(db::message_text(f.db, 5), std::nullopt);  // not UTF-8: a read error, quiet here
}

TEST(MessageSelection, CategoryMessagesOrderAndWindowOnAFixedClock) {
  DbFile f;
  f.sql(
      "INSERT INTO Composition (Id, FileName, Code) VALUES (40, 'news.html', 'NEWS');"
      "INSERT INTO Message (Id, MessageCategoryId, SortOrder, CreatedOn, FetchedIndex, IsPublished, IsPinned, "
      "StartOn, EndOn) VALUES "
      "(1, 3, 2, '2024-01-01T00:00:00', NULL, 1, NULL, NULL, NULL),"
      "(2, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      "(3, 3, 1, NULL, NULL, NULL, NULL, NULL, NULL),"
      "(4, 3, 1, NULL, 3, NULL, NULL, NULL, NULL),"
      "(5, 3, 1, '2024-02-01T00:00:00', 0, NULL, NULL, NULL, NULL),"
      "(6, 3, 1, '2024-03-01T00:00:00', 9, NULL, NULL, NULL, NULL),"
      "(7, 3, 0, NULL, NULL, 0, NULL, NULL, NULL),"
      "(8, 3, 3, NULL, NULL, NULL, NULL, '2024-05-10T12:00:00+00:00', NULL),"
      "(9, 3, 3, NULL, NULL, NULL, NULL, '2024-05-10T12:00:01+00:00', NULL),"
      "(10, 3, 3, NULL, NULL, NULL, NULL, NULL, '2024-05-10T11:59:59+00:00'),"
      "(11, 3, 3, NULL, NULL, NULL, NULL, '2024-05-01T00:00:00', '2024-05-10T12:00:00+00:00'),"
      "(12, 4, 0, NULL, NULL, NULL, NULL, NULL, NULL),"
      "(13, 3, 4, NULL, NULL, NULL, 1, NULL, NULL);"
      "UPDATE Message SET Name = 'first', Duration = 12, MessageContentType = 'Html', Source = 'category:3', "
      "CompositionId = 40, PublishDays = '1,2', PublishStartTime = '08:00', PublishEndTime = '18:00', "
      "PagesCount = 2 WHERE Id = 2;");

  auto rows = db::category_messages(f.db, 3, fixed(kNoon));
  ASSERT_TRUE(rows) << rows.error();
  // Message 2, with a NULL SortOrder, leads and 1 (SortOrder 2) follows the SortOrder 1 group.
  // Message 7 is out because IsPublished is 0, and 12 because it is in category 4. At noon 9 has
  // not started and 10 has ended. Message 8 (StartOn equal to noon) and 11 (EndOn equal to noon)
  // are in, so both ends of the window are inclusive. Pinned 13 still appears.
  EXPECT_EQ(ids(*rows), (std::vector<std::int64_t>{2, 6, 5, 4, 3, 1, 8, 11, 13}));
  // The row carries the message's own columns plus the FileName and Code of composition 40.
  EXPECT_EQ(rows->front(), (db::MessageRow{2, "first", 12, std::nullopt, "Html", "category:3", "news.html", "NEWS",
                                           "1,2", "08:00", "18:00", 2}));

  // One second earlier the message that starts at noon is not yet due and the one that ends
  // then is still on.
  auto before = db::category_messages(f.db, 3, fixed(kNoon - 1s));
  ASSERT_TRUE(before);
  // At 11:59:59, message 10 (ending then) is back, 8 drops out, and the order is otherwise
  // unchanged.
  EXPECT_EQ(ids(*before), (std::vector<std::int64_t>{2, 6, 5, 4, 3, 1, 10, 11, 13}));
}

TEST(MessageSelection, ActivePinnedMessagesOfAnySource) {
  DbFile f;
  f.sql(
      "INSERT INTO Message (Id, IsPinned, IsPublished, SortOrder, CreatedOn, FetchedIndex, EndOn, Source, "
      "MessageCategoryId) VALUES "
      "(1, 1, NULL, 1, NULL, NULL, NULL, 'pinned', NULL),"
      "(2, 1, 1, 1, NULL, 0, NULL, 'player', NULL),"
      "(3, 1, 0, 0, NULL, NULL, NULL, 'pinned', NULL),"
      "(4, NULL, 1, 0, NULL, NULL, NULL, 'pinned', NULL),"
      "(5, 1, 1, 1, '2024-01-01', NULL, '" + kNoonText + "', 'category:9', 9),"
      "(6, 1, 1, 0, NULL, NULL, '2024-05-10T11:00:00+00:00', 'pinned', NULL);");
  // Message 3 is out because IsPublished is 0, 4 because it is not pinned, and 6 because it ended
  // at 11:00. Message 5 ends exactly at now and is kept, even with a category source.
  auto rows = db::active_pinned_messages(f.db, kNoonText);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(ids(*rows), (std::vector<std::int64_t>{5, 1, 2}));
}

// Message 1 counts although IsPublished is 0, and unpinned message 2 is ignored.
TEST(MessageSelection, NextPinBoundaryWalksStartThenEnd) {
  DbFile f;
  f.sql(
      "INSERT INTO Message (Id, IsPinned, IsPublished, StartOn, EndOn) VALUES "
      "(1, 1, 0, '2024-05-10T13:00:00+00:00', '2024-05-10T15:00:00+00:00'),"
      "(2, NULL, 1, '2024-05-10T12:30:00+00:00', '2024-05-10T12:45:00+00:00');");
  using Texts = std::vector<std::string>;
  // A boundary equal to now is not next: at 13:00 the answer is the 15:00 end, and at 15:00
  // nothing is left.
  const std::vector<std::pair<std::string, Texts>> cases = {
      {kNoonText, {"2024-05-10T13:00:00+00:00"}},
      {"2024-05-10T13:00:00+00:00", {"2024-05-10T15:00:00+00:00"}},  // start reached: its end is next
      {"2024-05-10T14:00:00+00:00", {"2024-05-10T15:00:00+00:00"}},
      {"2024-05-10T15:00:00+00:00", {}},
  };
  for (const auto& [now, boundaries] : cases) {
    auto next = db::next_pin_boundaries(f.db, now);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, boundaries) << now;
  }
}

TEST(MessageSelection, NextPinBoundaryIsTheEarliestInstant) {
  DbFile f;
  // As text the first is earlier; as instants (17:30Z and 14:00Z) the second is.
  f.sql(
      "INSERT INTO Message (Id, IsPinned, StartOn) VALUES "
      "(1, 1, '2024-05-10T12:30:00-05:00'), (2, 1, '2024-05-10T16:00:00+02:00');");
  auto next = db::next_pin_boundaries(f.db, kNoonText);
  ASSERT_TRUE(next) << next.error();
  // Each pinned message gives its next boundary, returned in its stored text with its offset, and
  // the list is ordered by instant: 14:00Z before 17:30Z.
  EXPECT_EQ(*next, (std::vector<std::string>{"2024-05-10T16:00:00+02:00", "2024-05-10T12:30:00-05:00"}));
}

TEST(PlaylistQueries, ItemsCategoriesAndModules) {
  DbFile f;
  f.sql(
      "INSERT INTO MessageCategory (Id, PlayAllMessages, SortOrder) VALUES (3, 1, 5), (4, NULL, NULL), (5, 0, 1);"
      "INSERT INTO PlaylistItem (Id, SortOrder, UseAllMessageCategories, ModuleId, MessageCategoryId) VALUES "
      "(10, 2, 1, NULL, NULL), (11, 1, NULL, 7, NULL), (12, 1, 0, NULL, 3), (13, NULL, NULL, NULL, 4),"
      "(14, 2, 0, NULL, 3);"
      "INSERT INTO Message (Id, MessageCategoryId) VALUES (1, 4), (2, 3), (3, 3), (4, 5), (5, 99), (6, NULL);"
      "INSERT INTO PublishedCategory (Id) VALUES (99), (100);"
      "INSERT INTO Module (Id, Name, FileName, DataUrl, ImageUrl) VALUES "
      "(7, 'clock', 'clock.html', 'https://data.example/x', 'https://img.example/y'),"
      "(8, NULL, NULL, NULL, 'https://img.example/z'), (9, 'bad', NULL, X'00', 'https://skip.example/');");

  auto items = db::playlist_items_in_order(f.db);
  ASSERT_TRUE(items) << items.error();
  // NULL SortOrder comes first, then ascending SortOrder with ties by ascending id (11 before 12,
  // 10 before 14). The fifth field follows the joined category's PlayAllMessages, so item 13's
  // NULL reads false.
  EXPECT_EQ(*items, (std::vector<db::PlaylistItemRow>{
                        {13, std::nullopt, std::nullopt, 4, false, false},
                        {11, 1, 7, std::nullopt, false, false},
                        {12, 1, std::nullopt, 3, true, false},
                        {10, 2, std::nullopt, std::nullopt, false, true},
                        {14, 2, std::nullopt, 3, true, false},
                    }));

  auto played = db::message_category_ids(f.db);
  ASSERT_TRUE(played);
  // Category 100 is published but unused by any message, and message 6's NULL category is dropped.
  EXPECT_EQ(*played, (std::vector<std::int64_t>{3, 4, 99}));  // 5 is neither published nor listed
  auto listed = db::playlist_category_ids(f.db);
  ASSERT_TRUE(listed);
  // Sorted here so the check does not depend on result order; category 3, listed by items 12 and
  // 14, appears once.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::int64_t>{3, 4}));

  auto urls = db::module_urls(f.db);  // the unreadable row of module 9 is skipped
  ASSERT_TRUE(urls) << urls.error();
  // Each non-NULL URL is labelled "module <id> <column>", DataUrl before ImageUrl. Module 9's blob
  // DataUrl drops its readable ImageUrl too.
  EXPECT_EQ(*urls, (std::vector<db::ModuleUrl>{{"module 7 DataUrl", "https://data.example/x"},
                                               {"module 7 ImageUrl", "https://img.example/y"},
                                               {"module 8 ImageUrl", "https://img.example/z"}}));
  EXPECT_EQ(db::module_name(f.db, 7), "clock");
  EXPECT_EQ(db::module_name(f.db, 8), std::nullopt);
  // A NULL name gives nullopt above, yet the module still exists.
  EXPECT_TRUE(db::module_exists(f.db, 8));
  EXPECT_FALSE(db::module_exists(f.db, 1));
  EXPECT_EQ(db::module_slide_row(f.db, 7), (db::ModuleSlideRow{7, "clock.html", "clock"}));
  EXPECT_EQ(db::module_slide_row(f.db, 1), std::nullopt);
  auto modules = db::module_ids(f.db);
  ASSERT_TRUE(modules);
  EXPECT_EQ(*modules, (std::vector<std::int64_t>{7, 8, 9}));
}
