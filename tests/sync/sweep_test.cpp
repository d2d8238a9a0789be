#include "sync/sweep.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/db_file.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct SweepTest : ::testing::Test {
  testing_support::DbFile f;
  testing_support::TempDir dir;
  testing_support::LogLines log{"vorlinax_app_lib::sync"};
  fs::path slides = dir.path() / "slides";

  void folder(const std::string& rel) { fs::create_directories(slides / rel / "inner"); }
  void file(const std::string& rel) {
    fs::create_directories((slides / rel).parent_path());
    std::ofstream(slides / rel) << "x";
  }
  bool has(const std::string& rel) { return fs::exists(fs::symlink_status(slides / rel)); }
};

TEST_F(SweepTest, KeepsWhatTheMirrorHolds) {
  f.sql("INSERT INTO Message (Id) VALUES (123); INSERT INTO Message (Id) VALUES (5);"
        "INSERT INTO Module (Id) VALUES (7);");
  struct Case {
    std::string rel;
    bool stays;
  };
  const Case cases[] = {
      {"123", true},           {"5", true},               {"7", true},  // a module's folder at the top stays
      {"8", false},            {"0123", false},           {"-4", true},  {"libs", true},
      {"fonts", true},         {"modules/7", true},       {"modules/5", false},  // a message id is no module
      {"modules/99", false},   {"media-cache/7", true},   {"media-cache/123", true},
      {"media-cache/6", false}, {"media-cache/x1", true},
  };
  for (const Case& c : cases) folder(c.rel);
  file("124");  // a file is no folder
  file("9.html");
  // A link named like an orphan goes as a link; the folder it leads to is never entered.
  fs::create_directories(dir.path() / "outside" / "keep");
  fs::create_directory_symlink(dir.path() / "outside", slides / "77");

  ASSERT_TRUE(content_sync::sweep_orphan_dirs(f.db, slides));
  for (const Case& c : cases) EXPECT_EQ(has(c.rel), c.stays) << c.rel;
  EXPECT_TRUE(has("124"));
  EXPECT_TRUE(has("9.html"));
  EXPECT_FALSE(has("77"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep"));
  EXPECT_TRUE(log.contains("info sweep: deleted 3 message dir(s), 2 module dir(s), 1 media-cache dir(s)"));
}

TEST_F(SweepTest, QuietWhenNothingGoesAndWhenFoldersAreMissing) {
  folder("libs");
  ASSERT_TRUE(content_sync::sweep_orphan_dirs(f.db, slides));
  ASSERT_TRUE(content_sync::sweep_orphan_dirs(f.db, dir.path() / "nowhere"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SweepTest, AFailingQueryDeletesNothing) {
  folder("8");
  f.sql("DROP TABLE Module;");
  auto r = content_sync::sweep_orphan_dirs(f.db, slides);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("module_ids: ")) << r.error();
  EXPECT_TRUE(has("8"));
}

TEST_F(SweepTest, InvalidationWipesOnlyTheMessagesAttachments) {
  f.sql("INSERT INTO Message (Id) VALUES (5);"
        "INSERT INTO Attachment (Id, MessageId) VALUES (1, 5); INSERT INTO Attachment (Id, MessageId) VALUES (12, 5);"
        "INSERT INTO Attachment (Id, MessageId) VALUES (5, 5);");
  for (const char* name : {"1-ab12cd34.png", "1.jpg", "12-0f0f0f0f.pdf", "1", "5.html", "template.html", "13.png"})
    file(fmt::format("5/{}", name));
  fs::create_directories(slides / "5" / "12-dir");
  content_sync::invalidate_message_attachments(slides, 5, f.db);
  EXPECT_FALSE(has("5/1-ab12cd34.png"));
  EXPECT_FALSE(has("5/1.jpg"));
  EXPECT_FALSE(has("5/12-0f0f0f0f.pdf"));
  for (const char* stays : {"5/1", "5/5.html", "5/template.html", "5/13.png", "5/12-dir"}) EXPECT_TRUE(has(stays)) << stays;
  EXPECT_TRUE(log.contains("warning invalidate_message_attachments: remove "));
  EXPECT_TRUE(log.contains("info message 5: wiped 3 attachment file(s), next asset-sync will refetch"));
}

TEST_F(SweepTest, InvalidationWithoutFolderOrRowsIsSilent) {
  f.sql("INSERT INTO Attachment (Id, MessageId) VALUES (1, 6);");
  content_sync::invalidate_message_attachments(slides, 6, f.db);  // no folder
  file("7/1.png");
  content_sync::invalidate_message_attachments(slides, 7, f.db);  // no rows
  EXPECT_TRUE(has("7/1.png"));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
