/*
 * Tests opening the player's SQLite file with db::open_database, either through the DbFile fixture
 * or on a file built by hand with SQLiteCpp. They cover the tables and columns a new file gets,
 * the migration of an older file, and when stored published categories are trusted. They also
 * cover the single-row CHECKs, the refusal of bad files and paths, the ending of reads by kept
 * statements, and the JSON dump of four tables. Every expectation uses the fixture's row form:
 * columns joined with '|', with NULL written for null values.
 */
#include <cmath>
#include <fstream>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/dump.h"
#include "db/mirror_writes.h"
#include "db/statement.h"
#include "support/db_file.h"

using testing_support::DbFile;

namespace {

// Column names of a table in file order.
std::string columns(DbFile& f, const std::string& table) {
  std::string out;
  for (const auto& name : f.rows("SELECT name FROM pragma_table_info('" + table + "')")) {
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

}  // namespace

TEST(OpenDatabase, NewFileGetsEveryTableTheSingleRowsAndTheMigratedColumns) {
  DbFile f;
  // Names are compared bytewise, so upper case sorts before lower case, which is why json_settings
  // follows SchemaWriter.
  EXPECT_EQ(f.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"Attachment", "Composition", "Message", "MessageCategory", "MessageHold", "Module",
                                      "Player", "Playlist", "PlaylistItem", "PublishedCategory", "SchemaWriter", "json_settings",
                                      "playerInfo", "template_state"}));
  EXPECT_EQ(columns(f, "Player"),
            "Id,Name,Description,ActivationCode,IsEnabled,CustomerId,CustomerName,RestartCron,EnableLogs,"
            "EnableUpdates,IPAddress,MacAddress");
  EXPECT_EQ(columns(f, "template_state"), "id,pages_number,slide_duration_ms,fields,rendered_html_hash");
  EXPECT_EQ(columns(f, "Message"),
            "Id,Name,Text,Duration,PagesCount,SortOrder,StartOn,EndOn,IsPublished,MessageContentType,"
            "PublishStartTime,PublishEndTime,PublishDays,CompositionId,MessageCategoryId,CustomerId,CreatedOn,"
            "ModifiedOn,IsPinned,Source,FetchedIndex");

  // The Player row holds its defaults: IsEnabled, EnableLogs and EnableUpdates are 1, and
  // RestartCron is '0 5 * * *'.
  EXPECT_EQ(f.rows("SELECT * FROM Player"),
            std::vector<std::string>{"1|NULL|NULL|NULL|1|NULL|NULL|0 5 * * *|1|1|NULL|NULL"});
  EXPECT_EQ(f.rows("SELECT * FROM playerInfo"), std::vector<std::string>{"1|NULL|NULL|NULL|NULL"});
  EXPECT_EQ(f.rows("SELECT * FROM Playlist"), std::vector<std::string>{"1|NULL|NULL|NULL|NULL|0|NULL"});
}

TEST(OpenDatabase, ReopeningChangesNothing) {
  DbFile f;
  f.sql("UPDATE Player SET Name = 'lobby'; INSERT INTO Message (Id, Name) VALUES (5, 'm');");
  // The schema text of every object is taken before the reopen, so any rewrite of a table or index
  // during migration shows up as a difference.
  const auto schema_before = f.rows("SELECT sql FROM sqlite_master ORDER BY name");
  {
    // The second Db closes at the end of this scope, before the checks run, and the count below
    // shows the reopen did not add a second Player row.
    auto again = db::open_database(f.path);
    ASSERT_TRUE(again) << again.error();
  }
  EXPECT_EQ(f.rows("SELECT sql FROM sqlite_master ORDER BY name"), schema_before);
  EXPECT_EQ(f.cell("SELECT Name FROM Player"), "lobby");
  EXPECT_EQ(f.rows("SELECT Id, Name FROM Message"), std::vector<std::string>{"5|m"});
  EXPECT_EQ(f.cell("SELECT COUNT(*) FROM Player"), "1");
}

TEST(OpenDatabase, OldFileGetsMissingColumnsAppendedAndKeepsItsRows) {
  testing_support::TempDir dir;
  const auto path = dir / "qvplayer.db";
  {
    SQLite::Database old(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE Player (Id INTEGER PRIMARY KEY CHECK (Id = 1), Name TEXT, Description TEXT, "
        "ActivationCode TEXT, IsEnabled INTEGER DEFAULT 1, CustomerId INTEGER, CustomerName TEXT, "
        "RestartCron TEXT DEFAULT '0 5 * * *', EnableLogs INTEGER DEFAULT 1, EnableUpdates INTEGER DEFAULT 1);"
        "INSERT INTO Player (Id, Name, ActivationCode) VALUES (1, 'hall', 'ABC123');"
        "CREATE TABLE template_state (id TEXT PRIMARY KEY, pages_number INTEGER, slide_duration_ms INTEGER, "
        "fields TEXT);"
        "CREATE TABLE Message (Id INTEGER PRIMARY KEY, Name TEXT, Text TEXT, Duration INTEGER, PagesCount INTEGER, "
        "SortOrder INTEGER, StartOn TEXT, EndOn TEXT, IsPublished INTEGER, MessageContentType TEXT, "
        "PublishStartTime TEXT, PublishEndTime TEXT, PublishDays TEXT, CompositionId INTEGER, "
        "MessageCategoryId INTEGER, CustomerId INTEGER, ModifiedOn TEXT, Source TEXT);"
        "INSERT INTO Message (Id, Name, Source) VALUES (9, 'old', 'player'), (10, 'news', 'category:-4');"
        "CREATE TABLE Playlist (Id INTEGER PRIMARY KEY CHECK (Id = 1), CmsId INTEGER, Name TEXT, ModifiedOn TEXT, "
        "LastFetchedAt TEXT, PubFrequency INTEGER DEFAULT 0);"
        "INSERT INTO Playlist (Id, Name, ModifiedOn) VALUES (1, 'day', '2024-05-01T10:20:30');");
  }
  // The file lives in this test's own TempDir, so the fixture gets an empty dir and only opens the
  // path.
  DbFile f{.dir = {}, .path = path, .db = testing_support::open_or_fail(path)};
  // The columns the old Message lacked are appended after Source in the order FetchedIndex,
  // CreatedOn, IsPinned, not where a new file places them.
  EXPECT_EQ(columns(f, "Message"),
            "Id,Name,Text,Duration,PagesCount,SortOrder,StartOn,EndOn,IsPublished,MessageContentType,"
            "PublishStartTime,PublishEndTime,PublishDays,CompositionId,MessageCategoryId,CustomerId,ModifiedOn,"
            "Source,FetchedIndex,CreatedOn,IsPinned");
  // The existing messages keep their values and get NULL in each added column. Likewise Playlist
  // gains ModuleDuration as NULL further down, while its Name stays.
  EXPECT_EQ(f.rows("SELECT Id, Name, Source, FetchedIndex, CreatedOn, IsPinned FROM Message"),
            (std::vector<std::string>{"9|old|player|NULL|NULL|NULL", "10|news|category:-4|NULL|NULL|NULL"}));
  // Each stored message is held by the list that delivered it last.
  EXPECT_EQ(f.rows("SELECT MessageId, Source, FetchedIndex FROM MessageHold ORDER BY MessageId"),
            (std::vector<std::string>{"9|player|NULL", "10|category:-4|NULL"}));
  // The categories whose lists hold messages count as published until the first pass, which
  // takes the whole playlist: the stored date is cleared.
  EXPECT_EQ(f.rows("SELECT Id FROM PublishedCategory"), std::vector<std::string>{"-4"});
  EXPECT_EQ(f.cell("SELECT ModifiedOn IS NULL FROM Playlist"), "1");
  EXPECT_EQ(f.rows("SELECT Name, ActivationCode, IPAddress, MacAddress FROM Player"),
            std::vector<std::string>{"hall|ABC123|NULL|NULL"});
  EXPECT_EQ(columns(f, "template_state"), "id,pages_number,slide_duration_ms,fields,rendered_html_hash");
  EXPECT_EQ(f.rows("SELECT Name, ModuleDuration FROM Playlist"), std::vector<std::string>{"day|NULL"});
  EXPECT_EQ(f.cell("SELECT COUNT(*) FROM playerInfo"), "1");  // tables the old file lacked are created
}

// The published categories are trusted only as this release wrote them with the stored
// playlist. Otherwise (a release that ran meanwhile stored another playlist, or opened the file
// last, or left something else under that name) they are filled anew from the lists' holds and
// the playlist date is cleared, so the first pass takes the whole playlist; the passes then
// store playlists again.
TEST(OpenDatabase, PublishedCategoriesAreFilledAnewUnlessThisReleaseWroteThem) {
  struct Case {
    std::string what;
    std::string meanwhile;
    bool trusted;
  };
  // Each case changes the file between a clean write and the reopen. 'nothing' leaves it as this
  // release wrote it; the others change the playlist fetch time, the recorded release, or the
  // shape of PublishedCategory.
  const Case cases[] = {
      {"nothing", "", true},
      {"another release stored a playlist", "UPDATE Playlist SET LastFetchedAt = '2030-01-01T00:00:00'", false},
      {"another release opened it last", "UPDATE SchemaWriter SET Release = '0.0.1'", false},
      {"a view of that name",
       "DROP TABLE PublishedCategory; CREATE VIEW PublishedCategory AS SELECT 9 AS Id", false},
      {"a table of another form",
       "DROP TABLE PublishedCategory; CREATE TABLE PublishedCategory (CategoryId INTEGER, Kind TEXT); "
       "INSERT INTO PublishedCategory VALUES (9, 'x')",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DbFile f;
    records::PlaylistResponse playlist{
        .Id = 1, .ModifiedOn = "2024-05-01T10:00:00", .CustomerPlayer = {.Id = 1, .PublishCategories = std::vector{records::MessageCategory{.Id = 9}}}};
    // The stored playlist publishes category 9, while the only held list is category:5, so the two
    // outcomes differ: 9 when trusted, 5 when rebuilt from the holds.
    ASSERT_TRUE(db::replace_playlist(f.db, playlist));
    // The date is set apart from replace_playlist, which leaves it NULL. Without this step the
    // trusted case could not show the date kept.
    ASSERT_TRUE(db::set_playlist_modified_on(f.db, playlist.ModifiedOn));
    ASSERT_TRUE(db::replace_messages_for_source(f.db, "category:5", {records::Message{.Id = 50}}));
    if (!c.meanwhile.empty()) f.sql(c.meanwhile);

    // Assigning a freshly opened Db reopens the file, and the reopen is where trust is decided.
    f.db = testing_support::open_or_fail(f.path);
    EXPECT_EQ(f.rows("SELECT Id FROM PublishedCategory ORDER BY Id"),
              c.trusted ? std::vector<std::string>{"9"} : std::vector<std::string>{"5"});
    EXPECT_EQ(f.cell("SELECT ModifiedOn IS NULL FROM Playlist"), c.trusted ? "0" : "1");
    // Whatever stood under the name, a view or a table of other columns, ends as the plain
    // one-column table.
    EXPECT_EQ(f.cell("SELECT sql FROM sqlite_master WHERE name = 'PublishedCategory'"),
              "CREATE TABLE PublishedCategory (Id INTEGER PRIMARY KEY)");

    // Writing the playlist again restores 9 as the only published category.
    ASSERT_TRUE(db::replace_playlist(f.db, playlist));
    EXPECT_EQ(f.rows("SELECT Id FROM PublishedCategory"), std::vector<std::string>{"9"});
    f.db = testing_support::open_or_fail(f.path);  // written by this release: trusted again
    EXPECT_EQ(f.rows("SELECT Id FROM PublishedCategory"), std::vector<std::string>{"9"});
  }
}

TEST(OpenDatabase, SingleRowTablesAdmitOnlyKeyOne) {
  DbFile f;
  for (const char* insert : {"INSERT INTO Player (Id) VALUES (2)", "INSERT INTO playerInfo (playerId) VALUES (2)",
                             "INSERT INTO Playlist (Id) VALUES (2)"}) {
    // try_sql hands back the error instead of failing the test, so each refused insert can be
    // checked for SQLite's CHECK message.
    auto refused = f.try_sql(insert);
    ASSERT_FALSE(refused) << insert;
    EXPECT_NE(refused.error().find("CHECK constraint failed"), std::string::npos) << refused.error();
  }
}

TEST(OpenDatabase, RefusesWhatItCannotOpen) {
  testing_support::TempDir dir;
  {
    // 4096 bytes of 'x' form a file SQLite cannot read as a database. The stream closes at the end
    // of the scope, before the open.
    std::ofstream(dir / "junk.db") << std::string(4096, 'x');
  }
  auto junk = db::open_database(dir / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().find("not a database"), std::string::npos) << junk.error();

  EXPECT_FALSE(db::open_database(dir / "missing-folder" / "qvplayer.db"));
  auto bad_name = db::open_database(dir / "bad\xff.db");
  ASSERT_FALSE(bad_name);
  EXPECT_NE(bad_name.error().find("invalid path"), std::string::npos) << bad_name.error();
}

// A kept statement that stopped on a row must not keep the file's read lock past its Db lock:
// another connection could not write until the next read came along.
TEST(CachedStatements, AreReusedAndLeaveNoReadOpenAfterTheLock) {
  DbFile f;
  f.sql("INSERT INTO Message (Id, Text) VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  // ?1 = 0 matches every row, so id 0 yields all three rows in Id order and id 2 yields only the
  // second.
  constexpr const char* kText = "SELECT Text FROM Message WHERE Id = ?1 OR ?1 = 0 ORDER BY Id";
  // Each call takes the Db lock, fetches the kept statement for the same SQL, binds ?1 and steps
  // once. It returns the statement's address and the first text. The lock goes when the lambda
  // returns, while the statement of first(0) still stands on a row.
  auto first = [&](std::int64_t id) {
    auto lock = f.db.lock();
    SQLite::Statement& st = lock.cached(kText);
    db::bind_all(st, id);
    EXPECT_TRUE(st.executeStep());
    return std::pair{&st, st.getColumn(0).getString()};
  };
  const auto [st, all] = first(0);  // stops on the first of three rows
  EXPECT_EQ(all, "one");

  // This separate connection writes after the lock is gone. With a read still open the write could
  // not take the file, so it must succeed here.
  SQLite::Database other(f.path.string(), SQLite::OPEN_READWRITE);
  EXPECT_NO_THROW(other.exec("UPDATE Message SET Text = 'uno' WHERE Id = 1"));

  const auto [again, two] = first(2);
  // The same address shows the cache hands back one statement object for this SQL. The rebind
  // still finds 'two', so reuse starts the query over.
  EXPECT_EQ(again, st);
  EXPECT_EQ(two, "two");
}

TEST(DumpTables, NewFileGivesTheFourTablesWithSortedMembers) {
  DbFile f;
  // Only Player, json_settings, playerInfo and template_state are dumped, each as an array of row
  // objects whose keys come out in sorted order.
  auto dump = db::dump_tables(f.db);
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_EQ(dump->dump(),
            R"({"Player":[{"ActivationCode":null,"CustomerId":null,"CustomerName":null,"Description":null,)"
            R"("EnableLogs":1,"EnableUpdates":1,"IPAddress":null,"Id":1,"IsEnabled":1,"MacAddress":null,)"
            R"("Name":null,"RestartCron":"0 5 * * *"}],"json_settings":[],)"
            R"("playerInfo":[{"lastError":null,"lastPlaylistCheck":null,"lastUpdateChecked":null,)"
            R"("nextRestartTimeout":null,"playerId":1}],"template_state":[]})");
}

TEST(DumpTables, ConvertsEveryStorageClass) {
  DbFile f;
  // One value per storage class goes into a column whose affinity keeps or converts it. 9e999
  // overflows to an infinite real, X'01AB' stays a blob, 2.5 becomes text in the TEXT column, and
  // the cast text carries an ill-formed byte.
  f.sql("INSERT INTO template_state (id, pages_number, slide_duration_ms, fields, rendered_html_hash) "
        "VALUES ('7', 9e999, X'01AB', 2.5, CAST(X'61FF62' AS TEXT))");
  auto dump = db::dump_tables(f.db);
  ASSERT_TRUE(dump) << dump.error();
  const auto& row = (*dump)["template_state"].at(0);
  EXPECT_EQ(row["id"], "7");
  EXPECT_TRUE(row["pages_number"].is_null());  // infinity
  // A blob is written as the lowercase hex of its bytes, and the dump must still serialise after
  // these conversions.
  EXPECT_EQ(row["slide_duration_ms"], "01ab");
  EXPECT_EQ(row["fields"], "2.5");  // TEXT affinity keeps it as text
  EXPECT_EQ(row["rendered_html_hash"], "a\xEF\xBF\xBD" "b");  // ill-formed byte replaced
  EXPECT_NO_THROW(dump->dump());
}

TEST(DumpTables, AMissingTableFailsTheWholeDump) {
  DbFile f;
  f.sql("DROP TABLE template_state");
  auto dump = db::dump_tables(f.db);
  ASSERT_FALSE(dump);
  // The error is SQLite's message for the dropped table, rather than a dump without that table.
  EXPECT_NE(dump.error().find("no such table: template_state"), std::string::npos) << dump.error();
}
