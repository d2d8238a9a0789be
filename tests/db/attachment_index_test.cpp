/*
 * Checks that Attachment carries the index idx_Attachment_MessageId, that looking up a message's
 * attachments goes through it, and that opening a file made without it adds it and keeps the
 * file's rows.
 */
#include <gtest/gtest.h>

#include "support/db_file.h"

namespace {

using testing_support::DbFile;

TEST(AttachmentIndex, AttachmentsOfAMessageAreReadThroughTheIndex) {
  DbFile f;
  EXPECT_EQ(f.cell("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'Attachment'"),
            "idx_Attachment_MessageId");
  auto plan = f.rows("EXPLAIN QUERY PLAN SELECT Id, Hash, Path, Description FROM Attachment WHERE MessageId = 12");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan.back().find("USING INDEX idx_Attachment_MessageId"), std::string::npos) << plan.back();
}

TEST(AttachmentIndex, AnOlderFileGainsItWithItsRowsIntact) {
  testing_support::TempDir dir;
  const auto path = dir / "qvplayer.db";
  {
    SQLite::Database old(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec("CREATE TABLE Attachment (Id INTEGER PRIMARY KEY, MessageId INTEGER, Name TEXT, Description TEXT, "
             "Hash TEXT, Path TEXT, Info TEXT); INSERT INTO Attachment (Id, MessageId) VALUES (40, 12)");
  }
  // Opening twice shows the index is added only once, and the existing row, Id 40 with MessageId
  // 12, survives both opens.
  for (int open = 0; open < 2; ++open) {
    db::Db db = testing_support::open_or_fail(path);
    auto lock = db.lock();
    SQLite::Statement st(lock.conn(), "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_Attachment_MessageId'), "
                                      "(SELECT MessageId FROM Attachment WHERE Id = 40)");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getInt(), 1);
    EXPECT_EQ(st.getColumn(1).getInt(), 12);
  }
}

}  // namespace
