/*
 * Tests the page-state helpers against a fresh DbFile in each test: template_state columns, JSON
 * settings and the message fingerprint. Each test seeds rows with raw SQL through f.sql, calls a
 * db:: helper, and reads the result back with f.cell or f.rows. Those return rows as pipe-joined
 * text with NULL spelled out. The template_state tests check that each save writes only its own
 * column and that save_pages_number also writes Message.PagesCount. The fingerprint tests fix
 * which inputs change the digest and show that only the attachment read can fail.
 */
#include <functional>

#include <gtest/gtest.h>

#include "db/page_state.h"
#include "support/db_file.h"

using testing_support::DbFile;

TEST(TemplateState, EachWriteSetsOnlyItsOwnColumn) {
  DbFile f;
  f.sql("INSERT INTO Message (Id, PagesCount) VALUES (42, 7)");
  // Saving an empty list stores "[]" rather than NULL, so the "fields IS NOT NULL" check further
  // down can tell a saved empty list from a row that never had its fields saved.
  ASSERT_TRUE(db::save_template_fields(f.db, "42", {}));
  EXPECT_EQ(f.cell("SELECT fields FROM template_state WHERE id = '42'"), "[]");
  // The second save replaces the first list, and the quoted element shows that embedded quotes are
  // stored JSON-escaped.
  ASSERT_TRUE(db::save_template_fields(f.db, "42", {"a", "b \"q\""}));
  // The integer id 42 reaches the same row as the string "42", and the two NULL columns between id
  // and fields stay untouched by these saves.
  ASSERT_TRUE(db::save_rendered_html_hash(f.db, 42, "abc"));
  EXPECT_EQ(f.rows("SELECT * FROM template_state"),
            std::vector<std::string>{R"(42|NULL|NULL|["a","b \"q\""]|abc)"});
  // A nullopt hash writes NULL over "abc" but leaves the saved fields in place, as the expected
  // "42|1|NULL" row shows.
  ASSERT_TRUE(db::save_rendered_html_hash(f.db, 42, std::nullopt));
  // A negative id gets its own row, with only the hash column set.
  ASSERT_TRUE(db::save_rendered_html_hash(f.db, -3, "neg"));
  EXPECT_EQ(f.rows("SELECT id, fields IS NOT NULL, rendered_html_hash FROM template_state ORDER BY id"),
            (std::vector<std::string>{"-3|0|neg", "42|1|NULL"}));
}

TEST(TemplateState, PagesNumberAlsoRaisesTheMessagesPageCount) {
  DbFile f;
  f.sql("INSERT INTO Message (Id, PagesCount) VALUES (42, 7)");
  // The first case shows that pages 0 stores 0 in template_state while Message.PagesCount becomes
  // 1, replacing the earlier 7.
  const std::vector<std::tuple<std::string, std::uint32_t, std::string, std::string>> cases = {
      // page id, pages, template_state.pages_number, Message.PagesCount afterwards
      {"42", 0, "0", "1"},
      {"42", 3, "3", "3"},
      {"page-x", 5, "5", "3"},  // not a message id: no message changes, no error
  };
  // The cases run in order on one file, so each expected PagesCount follows from the case before:
  // "page-x" leaves the 3 written by the second case.
  for (const auto& [page, pages, stored, count] : cases) {
    ASSERT_TRUE(db::save_pages_number(f.db, page, pages)) << page;
    EXPECT_EQ(f.cell("SELECT pages_number FROM template_state WHERE id = '" + page + "'"), stored) << page;
    EXPECT_EQ(f.cell("SELECT PagesCount FROM Message WHERE Id = 42"), count) << page;
  }
}

TEST(TemplateState, SlideDurationIsQuiet) {
  DbFile f;
  // Covers a negative number, a normal value, NULL, a text value and, below, an id with no row.
  f.sql("INSERT INTO template_state (id, slide_duration_ms) VALUES ('1', -5), ('2', 2500), ('3', NULL),"
        "('4', 'long')");
  // A stored -5 reads as 0 instead of failing, while NULL, text and a missing row all read as
  // nullopt.
  EXPECT_EQ(db::template_slide_duration(f.db, "1"), 0u);
  EXPECT_EQ(db::template_slide_duration(f.db, "2"), 2500u);
  EXPECT_EQ(db::template_slide_duration(f.db, "3"), std::nullopt);
  EXPECT_EQ(db::template_slide_duration(f.db, "4"), std::nullopt);
  EXPECT_EQ(db::template_slide_duration(f.db, "missing"), std::nullopt);
}

TEST(JsonSettings, StoredCompactSortedAndPerKind) {
  DbFile f;
  // The keys are unsorted at both levels and the text has spaces, so the stored form below shows
  // sorting at every depth and no whitespace.
  auto value = nlohmann::json::parse(R"({"b": 1, "a": {"d": [1, 2], "c": null}})");
  ASSERT_TRUE(db::save_json_settings(f.db, "7", false, value));
  EXPECT_EQ(f.cell("SELECT json FROM json_settings WHERE id = '7' AND is_module = 0"),
            R"({"a":{"c":null,"d":[1,2]},"b":1})");
  EXPECT_EQ(db::load_json_settings(f.db, "7", false), value);
  // The same id with is_module true is a separate row, so nothing is found and null comes back.
  EXPECT_TRUE(db::load_json_settings(f.db, "7", true).is_null());

  // Non-object values are accepted, and saving id "7" with is_module false again replaces the
  // earlier object.
  ASSERT_TRUE(db::save_json_settings(f.db, "7", true, 5));
  ASSERT_TRUE(db::save_json_settings(f.db, "7", false, "again"));
  EXPECT_EQ(db::load_json_settings(f.db, "7", true), 5);
  EXPECT_EQ(db::load_json_settings(f.db, "7", false), "again");

  // Corrupting the stored text makes the load return null rather than an error.
  f.sql("UPDATE json_settings SET json = '{broken' WHERE id = '7' AND is_module = 1");
  EXPECT_TRUE(db::load_json_settings(f.db, "7", true).is_null());
}

TEST(MessageFingerprint, DigestOfAKnownFixture) {
  DbFile f;
  EXPECT_EQ(db::message_fingerprint(f.db, 1), "9bfe4f78c791abf4754b5ecf82565f84");  // "C:\nA:\nT:"

  // Attachment 9 belongs to message 2 and must be left out, and the other ids are inserted out of
  // order, with a negative one, to show they are listed by id.
  f.sql("INSERT INTO Composition (Id, HtmlHash) VALUES (40, 'hh');"
        "INSERT INTO Message (Id, CompositionId, Text) VALUES (1, 40, 'hello \xC3\xA9');"
        "INSERT INTO Attachment (Id, MessageId, Hash) VALUES (3, 1, 'x'), (1, 1, NULL), (-2, 1, NULL), (9, 2, 'y')");
  // "C:hh\nA:-2==-2.bin,1==1.bin,3=x=3-x.bin,\nT:hello é"
  EXPECT_EQ(db::message_fingerprint(f.db, 1), "6cac68070a918a33e141b245ce9cd1e7");
}

TEST(MessageFingerprint, ChangesWithTheRenderInputsOnly) {
  DbFile f;
  // Clears all three tables first, so the fixture can be applied again before each case to reset
  // the rows.
  const std::string fixture =
      "DELETE FROM Composition; DELETE FROM Message; DELETE FROM Attachment;"
      "INSERT INTO Composition (Id, HtmlHash) VALUES (40, 'hh');"
      "INSERT INTO Message (Id, Name, Duration, CompositionId, Text) VALUES (1, 'n', 10, 40, 't');"
      "INSERT INTO Attachment (Id, MessageId, Hash, Path) VALUES (3, 1, 'x', 'a.png');";
  f.sql(fixture);
  const auto base = db::message_fingerprint(f.db, 1);
  ASSERT_TRUE(base) << base.error();

  // Each pair holds an SQL change and whether the fingerprint must then differ from base. In the
  // Path cases, only those that change the file extension (its case, its type, or dropping it)
  // differ; a new directory and stem with the same .png do not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"UPDATE Attachment SET Hash = 'z'", true},
      {"INSERT INTO Attachment (Id, MessageId, Hash) VALUES (4, 1, 'x')", true},
      {"DELETE FROM Attachment", true},
      {"UPDATE Composition SET HtmlHash = 'h2'", true},
      {"UPDATE Message SET Text = 't2'", true},
      {"UPDATE Message SET Name = 'other', Duration = 99", false},
      // The page names the file: a Path that gives it another name renders it again.
      {"UPDATE Attachment SET Path = 'a.PNG'", true},
      {"UPDATE Attachment SET Path = 'a.jpg'", true},
      {"UPDATE Attachment SET Path = NULL", true},
      {"UPDATE Attachment SET Path = 'other/b.png'", false},
      {"UPDATE Composition SET Name = 'renamed', FileName = 'f.html'", false},
  };
  // Resetting to the fixture before each change keeps the cases from stacking on each other.
  for (const auto& [change, differs] : cases) {
    f.sql(fixture);
    f.sql(change);
    auto now = db::message_fingerprint(f.db, 1);
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ(*now != *base, differs) << change;
  }

  // A missing composition row reads like a NULL HtmlHash.
  f.sql(fixture);
  f.sql("UPDATE Composition SET HtmlHash = NULL");
  const auto null_hash = db::message_fingerprint(f.db, 1);
  // null_hash was taken with the composition row present, so this compares a NULL HtmlHash with no
  // row at all.
  f.sql("DELETE FROM Composition");
  EXPECT_EQ(db::message_fingerprint(f.db, 1), null_hash);
}

TEST(MessageFingerprint, FailsOnlyOnTheAttachmentRead) {
  DbFile f;
  // X'FF' is not readable as text and X'00' stores the hash as a blob.
  f.sql("INSERT INTO Message (Id, Text) VALUES (1, X'FF');"
        "INSERT INTO Attachment (Id, MessageId, Hash) VALUES (3, 1, X'00')");
  EXPECT_TRUE(db::message_fingerprint(f.db, 1));  // unreadable text and hash count as absent
  // Dropping the table makes the attachment query itself fail, unlike the unreadable values above.
  f.sql("DROP TABLE Attachment");
  auto broken = db::message_fingerprint(f.db, 1);
  ASSERT_FALSE(broken);
  // Matches by substring, since the error text may carry more than SQLite's message.
  EXPECT_NE(broken.error().find("no such table: Attachment"), std::string::npos) << broken.error();
}
