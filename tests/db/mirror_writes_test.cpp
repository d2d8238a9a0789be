/*
 * Tests the db write functions that mirror what the CMS delivers: the Player row, and the playlist
 * with its categories, modules and items. They also cover per-source message lists with their
 * holds, attachments and compositions, single-message upserts, the release of lists the playlist
 * no longer reads, and the full wipe. Messages are grouped by source strings such as 'player',
 * 'pinned' and 'category:<id>', and MessageHold records which list holds each message. Failures
 * are provoked with a temporary trigger, so each multi-row write can be shown to leave the file as
 * it was.
 */
#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "db/mirror_writes.h"
#include "db/queries.h"
#include "support/db_file.h"

using testing_support::DbFile;

namespace {

// Builds an attachment whose Name, Hash and Path are its id behind 'a', 'h' and 'p', so stored
// rows read plainly; id 10 gives a10, h10 and p10.
records::Attachment attachment(std::int64_t id, std::optional<std::string> description = std::nullopt) {
  return records::Attachment{.Id = id, .Name = "a" + std::to_string(id), .Description = std::move(description),
                         .Hash = "h" + std::to_string(id), .Path = "p" + std::to_string(id)};
}

// Builds a message named 'm<id>'. A composition id adds a composition with file c.html, and the
// given attachments are moved in.
records::Message message(std::int64_t id, std::vector<records::Attachment> attachments = {},
                     std::optional<std::int64_t> composition = std::nullopt) {
  records::Message m{.Id = id, .Name = "m" + std::to_string(id)};
  if (composition) m.Composition = records::Composition{.Id = *composition, .FileName = "c.html", .HtmlHash = "hh"};
  m.Attachments = std::move(attachments);
  return m;
}

// A trigger that makes the insert of one row fail, for all-or-nothing checks.
void fail_insert(DbFile& f, const std::string& table, std::int64_t id) {
  // RAISE(ABORT) fails the insert of the row with that Id and puts 'refused row <id>' in the
  // error, which the tests search for. In the format string, {0} is the table and {1} is the id.
  f.sql(fmt::format("CREATE TEMP TRIGGER fail_{0} BEFORE INSERT ON {0} WHEN NEW.Id = {1} "
                    "BEGIN SELECT RAISE(ABORT, 'refused row {1}'); END;",
                    table, id));
}

}  // namespace

TEST(PlayerWrites, AbsentValuesKeepTheStoredOnesCodeAndFlagAlwaysWritten) {
  DbFile f;
  // The record's Id 5 does not become the key: Player admits only Id 1, and the checks read that
  // single row.
  ASSERT_TRUE(db::upsert_player(f.db, records::Player{.Id = 5, .ActivationCode = "AB12", .IsEnabled = true, .Name = "hall",
                                                   .Description = "d", .CustomerId = 9, .RestartCron = "0 4 * * *",
                                                   .EnableLogs = false, .EnableUpdates = false}));
  const std::string cols = "SELECT Name, Description, ActivationCode, IsEnabled, CustomerId, RestartCron, EnableLogs, "
                           "EnableUpdates FROM Player";
  EXPECT_EQ(f.cell(cols), "hall|d|AB12|1|9|0 4 * * *|0|0");

  // A record holding only an empty code keeps Name, Description, CustomerId and the cron. It still
  // writes the empty code, and IsEnabled as false.
  ASSERT_TRUE(db::upsert_player(f.db, records::Player{.Id = 5, .ActivationCode = ""}));
  EXPECT_EQ(f.cell(cols), "hall|d||0|9|0 4 * * *|0|0");
  // An empty stored code loads as no code.
  EXPECT_EQ(db::load_activation_code(f.db), std::nullopt);

  ASSERT_TRUE(db::store_activation_code(f.db, "NEW1"));
  EXPECT_EQ(db::load_activation_code(f.db), "NEW1");
  ASSERT_TRUE(db::store_activation_code(f.db, ""));
  EXPECT_EQ(f.cell("SELECT quote(ActivationCode) FROM Player"), "''");  // cleared as empty text, not NULL

  ASSERT_TRUE(db::set_customer_name(f.db, "Acme"));
  ASSERT_TRUE(db::set_ip_and_mac(f.db, "10.0.0.7", "aa:bb"));
  ASSERT_TRUE(db::set_ip_and_mac(f.db, std::nullopt, "cc:dd"));
  EXPECT_EQ(f.cell("SELECT CustomerName, IPAddress, MacAddress FROM Player"), "Acme|NULL|cc:dd");
}

TEST(ReplacePlaylist, ReplacesHeaderCategoriesModulesAndItems) {
  DbFile f;
  // Leftover rows in each child table show that the replace clears them rather than merging into
  // them.
  f.sql("INSERT INTO PlaylistItem (Id) VALUES (1); INSERT INTO Module (Id) VALUES (2);"
        "INSERT INTO MessageCategory (Id) VALUES (3);");
  records::PlaylistResponse playlist{
      .Id = 77,
      .Name = "main",
      .ModifiedOn = "2024-05-01T10:00:00.123",
      .PlaylistItems = {records::PlaylistItem{.Id = 10, .SortOrder = 2, .UseAllMessageCategories = true,
                                          .Module = records::Module{.Id = 7, .Filename = "clock.html",
                                                                .DataUrl = "https://d.example/"},
                                          .MessageCategory = records::MessageCategory{.Id = 4},
                                          .ContentItem = records::ContentItem{.Id = 5}},
                        records::PlaylistItem{.Id = 11}},
      .CustomerPlayer = {.Id = 1,
                         .MessageCategories = std::vector{records::MessageCategory{.Id = 4, .Name = "first"},
                                                          records::MessageCategory{.Id = 6, .SortOrder = 2}},
                         .PublishCategories = std::vector{records::MessageCategory{
                             .Id = 4, .Name = "last", .IsPublishCategory = true, .PlayAllMessages = true}}},
  };
  // A date stored before the replace must not survive it.
  ASSERT_TRUE(db::set_playlist_modified_on(f.db, "2024-04-01T00:00:00"));
  ASSERT_TRUE(db::replace_playlist(f.db, playlist));

  // The date waits for the message lists: until it is set, the next pass asks for everything.
  EXPECT_EQ(f.rows("SELECT CmsId, Name, ModifiedOn, PubFrequency FROM Playlist"),
            std::vector<std::string>{"77|main|NULL|0"});
  EXPECT_EQ(db::playlist_modified_on(f.db), std::nullopt);
  ASSERT_TRUE(db::set_playlist_modified_on(f.db, playlist.ModifiedOn));
  EXPECT_EQ(db::playlist_modified_on(f.db), "2024-05-01T10:00:00.123");
  // LastFetchedAt is matched only by its shape, a time with three digits of milliseconds, because
  // its value depends on the clock.
  EXPECT_TRUE(std::regex_match(f.cell("SELECT LastFetchedAt FROM Playlist"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")));
  // Category 4 comes in both lists. Its row shows the PublishCategories entry ('last', with the
  // publish and play-all flags set) winning over the MessageCategories one ('first'). Category 6
  // keeps its SortOrder 2 in the last column.
  EXPECT_EQ(f.rows("SELECT * FROM MessageCategory ORDER BY Id"),
            (std::vector<std::string>{"4|last|NULL|NULL|1|0|1|NULL", "6|NULL|NULL|NULL|0|0|0|2"}));
  EXPECT_EQ(f.rows("SELECT Id, FileName, DataUrl FROM Module"), std::vector<std::string>{"7|clock.html|https://d.example/"});
  // Item 10 stores its module 7, category 4 and content item 5 by id. Item 11, with nothing set,
  // gets 0 for UseAllMessageCategories and NULL elsewhere.
  EXPECT_EQ(f.rows("SELECT * FROM PlaylistItem ORDER BY Id"),
            (std::vector<std::string>{"10|2|1|7|4|5", "11|NULL|0|NULL|NULL|NULL"}));

  // The second playlist has no items or categories, so the replace leaves all three child tables
  // empty, and only the header's PubFrequency changes, to 3.
  playlist.CustomerPlayer = {.Id = 1, .PubFrequency = 3};
  playlist.PlaylistItems.clear();
  ASSERT_TRUE(db::replace_playlist(f.db, playlist));
  EXPECT_EQ(f.cell("SELECT PubFrequency FROM Playlist"), "3");
  EXPECT_EQ(f.cell("SELECT (SELECT COUNT(*) FROM MessageCategory) + (SELECT COUNT(*) FROM PlaylistItem) + "
                   "(SELECT COUNT(*) FROM Module)"),
            "0");
}

TEST(ReplacePlaylist, KeepsCompositionsThatStoredMessagesReferTo) {
  DbFile f;
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "player", {message(1, {}, 40)}));
  f.sql("INSERT INTO Composition (Id) VALUES (41)");
  // An empty playlist still keeps composition 40, which message 1 refers to, and drops the
  // unreferenced 41.
  ASSERT_TRUE(db::replace_playlist(f.db, records::PlaylistResponse{.Id = 1}));
  EXPECT_EQ(f.rows("SELECT Id FROM Composition"), std::vector<std::string>{"40"});
  EXPECT_EQ(db::message_template_file(f.db, 1), "c.html");
}

TEST(ReplacePlaylist, AFailureInTheMiddleKeepsThePreviousPlaylist) {
  DbFile f;
  ASSERT_TRUE(db::replace_playlist(
      f.db, records::PlaylistResponse{.Id = 1, .Name = "old", .PlaylistItems = {records::PlaylistItem{.Id = 10}}}));
  // Item 11 is inserted before 99 fails, so the checks below show that the earlier insert and the
  // header change were undone too.
  fail_insert(f, "PlaylistItem", 99);
  auto replaced = db::replace_playlist(
      f.db, records::PlaylistResponse{.Id = 2, .Name = "new",
                                  .PlaylistItems = {records::PlaylistItem{.Id = 11}, records::PlaylistItem{.Id = 99}}});
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find("refused row 99"), std::string::npos) << replaced.error();
  EXPECT_EQ(f.cell("SELECT CmsId || Name FROM Playlist"), "1old");
  EXPECT_EQ(f.rows("SELECT Id FROM PlaylistItem"), std::vector<std::string>{"10"});
  EXPECT_TRUE(db::set_customer_name(f.db, "x"));  // the connection is usable again
}

TEST(ReplaceMessages, ReplacesOneSourceAndTakesOverMessagesOfOthers) {
  DbFile f;
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "player", {message(1, {attachment(10)}), message(2, {attachment(20), attachment(21)})}));
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "pinned", {message(3, {attachment(30)})}));

  // Message 2 moves to the category list, without its attachment 21 that the CMS removed.
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "category:4", {message(5), message(2, {attachment(20)})}));
  // FetchedIndex is the position in the delivering list. 5 is first and 2 second in category:4, so
  // 2 ends with index 1 under its new source.
  EXPECT_EQ(f.rows("SELECT Id, Source, FetchedIndex FROM Message ORDER BY Id"),
            (std::vector<std::string>{"1|player|0", "2|category:4|1", "3|pinned|0", "5|category:4|0"}));
  // Attachment 21, absent from the new delivery of message 2, is gone, while 10 and 30 from
  // untouched lists stay.
  EXPECT_EQ(f.rows("SELECT Id, MessageId, Name, Description, Hash, Path FROM Attachment ORDER BY Id"),
            (std::vector<std::string>{"10|1|a10|NULL|h10|p10", "20|2|a20|NULL|h20|p20", "30|3|a30|NULL|h30|p30"}));

  // An empty list empties the source; the other sources stay. Message 1, held by no list now,
  // keeps its rows until the pass has every list in.
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "player", {}));
  EXPECT_EQ(testing_support::count_messages_for_source(f.db, "category:4"), 2);
  EXPECT_EQ(f.rows("SELECT MessageId FROM MessageHold ORDER BY MessageId"), (std::vector<std::string>{"2", "3", "5"}));
  EXPECT_EQ(f.rows("SELECT Id FROM Attachment ORDER BY Id"), (std::vector<std::string>{"10", "20", "30"}));
}

TEST(ReplaceMessages, StoresEveryColumnAndAMessageListedTwiceEndsAsItsLastOccurrence) {
  DbFile f;
  records::Message full{.Id = 8, .Name = "n", .Text = "<t/>", .Duration = 12, .PagesCount = 2, .SortOrder = 3,
                    .StartOn = "s", .EndOn = "e", .IsPublished = false, .IsPinned = true,
                    .MessageContentType = "Html", .PublishStartTime = "08:00", .PublishEndTime = "18:00",
                    .PublishDays = "1,2", .CustomerId = 9, .CreatedOn = "c", .ModifiedOn = "m",
                    .Composition = records::Composition{.Id = 40, .Name = "cn", .Description = "cd", .Code = "CODE",
                                                    .FileName = "f.html", .Hash = "h", .HtmlTemplate = "<p/>",
                                                    .HtmlHash = "hh"},
                    .MessageCategory = records::MessageCategory{.Id = 4}};
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "pinned", {full}));
  // The Message columns end with IsPinned, Source and FetchedIndex. IsPublished false is stored as
  // 0, and the category as its id 4.
  EXPECT_EQ(f.cell("SELECT * FROM Message"), "8|n|<t/>|12|2|3|s|e|0|Html|08:00|18:00|1,2|40|4|9|c|m|1|pinned|0");
  EXPECT_EQ(f.cell("SELECT * FROM Composition"), "40|cn|cd|CODE|f.html|h|<p/>|hh");

  // Message 1 is listed at positions 0 and 2. The stored row has FetchedIndex 2 and only the
  // attachment of the last occurrence, 12.
  ASSERT_TRUE(db::replace_messages_for_source(
      f.db, "player", {message(1, {attachment(10), attachment(11)}), message(2), message(1, {attachment(12)})}));
  EXPECT_EQ(f.rows("SELECT Id, FetchedIndex FROM Message WHERE Source = 'player' ORDER BY Id"),
            (std::vector<std::string>{"1|2", "2|1"}));
  EXPECT_EQ(f.rows("SELECT Id FROM Attachment WHERE MessageId = 1"), std::vector<std::string>{"12"});
}

TEST(ReplaceMessages, AFailureInTheMiddleKeepsTheSourceAsItWas) {
  DbFile f;
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "player", {message(1, {attachment(10)}), message(2)}));
  fail_insert(f, "Message", 99);
  // Message 3 and attachment 30 go in before 99 is refused. Finding the old list, 1 and 2 with
  // attachment 10, shows the rollback.
  auto replaced = db::replace_messages_for_source(f.db, "player", {message(3, {attachment(30)}), message(99)});
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find("refused row 99"), std::string::npos) << replaced.error();
  EXPECT_EQ(f.rows("SELECT Id FROM Message ORDER BY Id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(f.rows("SELECT Id, MessageId FROM Attachment"), std::vector<std::string>{"10|1"});
}

TEST(UpsertMessage, KeepsSourceAndIndexAndReplacesAttachmentsWithoutOriginals) {
  DbFile f;
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "category:4", {message(5), message(1, {attachment(10), attachment(11)})}));
  // Attachments described 'IsOrigin' and 'IsSnapShot' are left out. The lower-case 'isorigin' is
  // kept, so the match is case-sensitive.
  auto changed = message(1, {attachment(12, "IsOrigin"), attachment(13, "IsSnapShot"), attachment(14, "isorigin")}, 40);
  changed.Name = "renamed";
  // Message 1 keeps category:4 and index 1 from its list, while message 7, new to the file, gets
  // NULL Source and FetchedIndex.
  ASSERT_TRUE(db::upsert_message(f.db, {changed, message(7, {attachment(70)})}));

  EXPECT_EQ(f.rows("SELECT Id, Name, Source, FetchedIndex, CompositionId FROM Message ORDER BY Id"),
            (std::vector<std::string>{"1|renamed|category:4|1|40", "5|m5|category:4|0|NULL",
                                      "7|m7|NULL|NULL|NULL"}));
  // Message 1's attachments 10 and 11 are replaced by 14, the only new one kept.
  EXPECT_EQ(f.rows("SELECT Id, MessageId FROM Attachment ORDER BY Id"),
            (std::vector<std::string>{"14|1", "70|7"}));
  EXPECT_EQ(f.rows("SELECT Id FROM Composition"), std::vector<std::string>{"40"});
}

// A message stays while any list holds it; the list that drops it takes away only its own hold.
TEST(ReplaceMessages, AMessageStaysWhileAnotherListHoldsIt) {
  DbFile f;
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "category:4", {message(5), message(2, {attachment(20)})}));
  auto pin = message(2, {attachment(20)});
  pin.IsPinned = true;
  // The pinned list takes message 2 over: its row shows the pinned source, index 0 and IsPinned 1.
  // Message 5, built without the flag, keeps NULL.
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "pinned", {pin}));
  EXPECT_EQ(f.rows("SELECT Id, Source, FetchedIndex, IsPinned FROM Message ORDER BY Id"),
            (std::vector<std::string>{"2|pinned|0|1", "5|category:4|0|NULL"}));

  // Unpinned: it stays as its category delivered it last, no longer pinned, with its attachment.
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "pinned", {}));
  // Index 1 is where category:4 listed message 2.
  EXPECT_EQ(f.rows("SELECT Id, Source, FetchedIndex, IsPinned FROM Message ORDER BY Id"),
            (std::vector<std::string>{"2|category:4|1|0", "5|category:4|0|NULL"}));
  EXPECT_EQ(f.rows("SELECT Id, MessageId FROM Attachment"), std::vector<std::string>{"20|2"});
  EXPECT_EQ(f.rows("SELECT MessageId, Source FROM MessageHold ORDER BY MessageId"),
            (std::vector<std::string>{"2|category:4", "5|category:4"}));

  // The last list that held it lets it go of its hold; the rows stay until the pass has every
  // list in: another list still to come may take it.
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "category:4", {message(5)}));
  EXPECT_EQ(f.rows("SELECT Id FROM Message ORDER BY Id"), (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(f.rows("SELECT Id, MessageId FROM Attachment"), std::vector<std::string>{"20|2"});
  EXPECT_EQ(f.rows("SELECT MessageId, Source FROM MessageHold"), std::vector<std::string>{"5|category:4"});
  // A new list taking the message that no list holds replaces its attachment 20 with 21 and moves
  // its Source to category:7.
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "category:7", {message(2, {attachment(21)})}));
  EXPECT_EQ(f.rows("SELECT Id, MessageId FROM Attachment"), std::vector<std::string>{"21|2"});
  EXPECT_EQ(f.rows("SELECT Id, Source FROM Message ORDER BY Id"),
            (std::vector<std::string>{"2|category:7", "5|category:4"}));
}

// A pinned message the pinned list drops is no longer pinned, though no list holds it yet.
TEST(ReplaceMessages, AnUnpinnedMessageHeldByNoListIsNoLongerPinned) {
  DbFile f;
  auto pin = message(3);
  pin.IsPinned = true;
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "pinned", {pin}));
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "pinned", {}));
  EXPECT_EQ(f.rows("SELECT Id, IsPinned FROM Message"), std::vector<std::string>{"3|0"});
}

// The lists the stored playlist no longer names let go: what only they held leaves the mirror,
// what a list still read holds stays as that list delivered it.
TEST(ReleaseUnreadLists, LetsGoOfTheListsNoLongerRead) {
  DbFile f;
  // Item 1 reads category 4 and the player publishes category 9, so together with player and
  // pinned, every list stored below is read.
  records::PlaylistResponse playlist{.Id = 1, .PlaylistItems = {records::PlaylistItem{.Id = 1, .MessageCategory = records::MessageCategory{.Id = 4}}},
                                     .CustomerPlayer = {.Id = 1, .PublishCategories = std::vector{records::MessageCategory{.Id = 9}}}};
  ASSERT_TRUE(db::replace_playlist(f.db, playlist));
  EXPECT_EQ(f.rows("SELECT Id FROM PublishedCategory"), std::vector<std::string>{"9"});
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "player", {message(1)}));
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "category:4", {message(4, {attachment(40)}, 400)}));
  // Message 1 is in both the player list and category:9, and category:9 delivers it last.
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "category:9", {message(9, {attachment(90)}, 900), message(1)}));
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "pinned", {message(7)}));
  EXPECT_EQ(db::release_unread_lists(f.db), 0u);  // every list is read

  // Category 9 is no longer published: 9 leaves with its attachment and composition; 1, which
  // category 9 delivered last, stays as the player's list holds it.
  playlist.CustomerPlayer.PublishCategories = std::vector<records::MessageCategory>{};
  ASSERT_TRUE(db::replace_playlist(f.db, playlist));
  // Message 12 is inserted directly, so no list holds it.
  f.sql("INSERT INTO Message (Id, Name) VALUES (12, 'held by no list');");
  // What the pages of a message kept goes with it: 9's and 12's rows, and those of a message
  // that left earlier; a stored message's, a module's and a page of another name stay.
  f.sql("INSERT INTO Module (Id) VALUES (33);"
        "INSERT INTO template_state (id, fields) VALUES ('9', '[]'), ('12', '[]'), ('77', '[]'), ('1', '[]'), "
        "('33', '[]'), ('main', '[]');"
        "INSERT INTO json_settings (id, is_module, json) VALUES ('9', 0, '{}'), ('77', 0, '{}'), ('4', 0, '{}'), "
        "('33', 1, '{}'), ('9', 1, '{}'), ('main', 0, '{}');");
  // The returned 2 matches the messages that leave, 9 and 12; later, 1 matches message 4.
  EXPECT_EQ(db::release_unread_lists(f.db), 2u);
  // The template_state rows named after messages 9, 12 and 77 go. Row 1 belongs to a stored
  // message, 33 to a module, and 'main' is not a message id.
  EXPECT_EQ(f.rows("SELECT id FROM template_state ORDER BY id"), (std::vector<std::string>{"1", "33", "main"}));
  // In json_settings only non-module rows go, '9' and '77' with is_module 0; '9' with is_module 1
  // stays.
  EXPECT_EQ(f.rows("SELECT id || '|' || is_module FROM json_settings ORDER BY id, is_module"),
            (std::vector<std::string>{"33|1", "4|0", "9|1", "main|0"}));
  // Message 1 falls back to the player list's delivery, at index 0.
  EXPECT_EQ(f.rows("SELECT Id, Source, FetchedIndex FROM Message ORDER BY Id"),
            (std::vector<std::string>{"1|player|0", "4|category:4|0", "7|pinned|0"}));
  EXPECT_EQ(f.rows("SELECT Id FROM Attachment"), std::vector<std::string>{"40"});
  EXPECT_EQ(f.rows("SELECT Id FROM Composition"), std::vector<std::string>{"400"});
  EXPECT_EQ(f.rows("SELECT DISTINCT Source FROM MessageHold ORDER BY Source"),
            (std::vector<std::string>{"category:4", "pinned", "player"}));
  // count_held_messages counts the holds of one source: player holds only message 1.
  EXPECT_EQ(db::count_held_messages(f.db, "player"), 1);

  // Off the playlist too.
  playlist.PlaylistItems.clear();
  ASSERT_TRUE(db::replace_playlist(f.db, playlist));
  // With no items left, category 4 is no longer read and message 4 leaves; the player and pinned
  // lists stay.
  EXPECT_EQ(db::release_unread_lists(f.db), 1u);
  EXPECT_EQ(f.rows("SELECT Id FROM Message ORDER BY Id"), (std::vector<std::string>{"1", "7"}));
}

TEST(UpsertMessage, CountsOnlyTheMessagesWhoseRowsChange) {
  DbFile f;
  auto stored = message(1, {attachment(10)}, 40);
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "player", {stored, message(2)}));
  // Writing what is already stored changes no row and counts 0.
  EXPECT_EQ(db::upsert_message(f.db, {stored, message(2)}), 0u);
  auto renamed = stored;
  renamed.Name = "renamed";
  auto new_hash = message(2, {attachment(20)});
  // Only message 1 changed, by its name; message 2 is identical and is not counted.
  EXPECT_EQ(db::upsert_message(f.db, {renamed, message(2)}), 1u);
  EXPECT_EQ(db::upsert_message(f.db, {renamed, new_hash}), 1u);           // an attachment more
  // Each call counts 1 for the one message that differs from the stored rows, and the final
  // identical write counts 0.
  EXPECT_EQ(db::upsert_message(f.db, {renamed, new_hash, message(7)}), 1u);  // a message not stored yet
  EXPECT_EQ(db::upsert_message(f.db, {renamed, new_hash, message(7)}), 0u);
}

TEST(UpsertMessage, OneFailingMessageRollsBackTheWholeList) {
  DbFile f;
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "player", {message(1, {attachment(10)})}));
  // Attachment 99 belongs to the second message, so message 1's rename and its new attachment 11
  // are written first and must be undone.
  fail_insert(f, "Attachment", 99);
  auto changed = message(1, {attachment(11)});
  changed.Name = "renamed";
  ASSERT_FALSE(db::upsert_message(f.db, {changed, message(2, {attachment(99)})}));
  EXPECT_EQ(f.rows("SELECT Id, Name FROM Message"), std::vector<std::string>{"1|m1"});
  EXPECT_EQ(f.rows("SELECT Id FROM Attachment"), std::vector<std::string>{"10"});
}

TEST(WipeCmsState, ClearsTheMirrorAndKeepsTheCode) {
  DbFile f;
  // Non-empty values are set in every table the wipe touches, so each reset is visible.
  ASSERT_TRUE(db::upsert_player(f.db, records::Player{.Id = 5, .ActivationCode = "AB12", .IsEnabled = true, .Name = "hall",
                                                   .CustomerId = 9, .RestartCron = "0 4 * * *"}));
  ASSERT_TRUE(db::set_customer_name(f.db, "Acme"));
  ASSERT_TRUE(db::set_ip_and_mac(f.db, "10.0.0.7", "aa:bb"));
  ASSERT_TRUE(db::replace_playlist(
      f.db, records::PlaylistResponse{.Id = 1, .Name = "p", .PlaylistItems = {records::PlaylistItem{.Id = 10}},
                                  .CustomerPlayer = {.Id = 1, .PubFrequency = 4}}));
  ASSERT_TRUE(db::set_module_duration(f.db, 45));
  ASSERT_TRUE(db::replace_messages_for_source(f.db, "player", {message(1, {attachment(10)}, 40)}));
  f.sql("UPDATE playerInfo SET lastError = 'x';"
        "INSERT INTO json_settings VALUES ('1', 0, '{}'); INSERT INTO template_state (id) VALUES ('1');");

  ASSERT_TRUE(db::wipe_cms_state(f.db));
  // After the wipe, the activation code, restart cron, IP and MAC stay. The other Player values
  // become NULL, and IsEnabled becomes 0.
  EXPECT_EQ(f.cell("SELECT Name, Description, ActivationCode, IsEnabled, CustomerId, CustomerName, RestartCron, "
                   "IPAddress, MacAddress FROM Player"),
            "NULL|NULL|AB12|0|NULL|NULL|0 4 * * *|10.0.0.7|aa:bb");
  // The Playlist row returns to its new-file values: PubFrequency is 0 and the module duration of
  // 45 is gone.
  EXPECT_EQ(f.cell("SELECT * FROM Playlist"), "1|NULL|NULL|NULL|NULL|0|NULL");
  EXPECT_EQ(f.cell("SELECT * FROM playerInfo"), "1|NULL|NULL|NULL|NULL");
  // The mirror tables and the pages' stored settings and state are all emptied.
  for (const char* table : {"Composition", "Module", "MessageCategory", "Message", "Attachment", "PlaylistItem",
                            "json_settings", "template_state"})
    EXPECT_EQ(f.cell(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
}
