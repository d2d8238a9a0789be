/*
 * Tests the two sweeps over the slides folder against a test database. sweep_orphan_dirs deletes
 * top-level, modules/ and media-cache/ folders named by a number that no matching row holds.
 * sweep_stale_files deletes files in a message folder that neither the message's rows nor its
 * pages name. Folders are made with an inner folder, so a deleted folder must go with its
 * contents. Presence is checked with symlink_status, so a link counts as itself and its target is
 * judged apart. The captured sync log carries the summary lines.
 */
#include "sync/sweep.h"

#include <chrono>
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
  // symlink_status reports a link even when it dangles, so has() tells whether the link itself was
  // removed, not its target.
  bool has(const std::string& rel) { return fs::exists(fs::symlink_status(slides / rel)); }
};

TEST_F(SweepTest, KeepsWhatTheMirrorHolds) {
  // Message rows 123 and 5 and module row 7 are the only ids the mirror holds.
  f.sql("INSERT INTO Message (Id) VALUES (123); INSERT INTO Message (Id) VALUES (5);"
        "INSERT INTO Module (Id) VALUES (7);");
  struct Case {
    std::string rel;
    bool stays;
  };
  // A name must be the id's exact decimal text: "0123" goes although 123 is held. Names that are
  // not plain digits ("-4", "libs", "x1") stay untouched. Under modules/ only module ids count, so
  // 5 goes. Under media-cache/ both message and module ids count.
  const Case cases[] = {
      {"123", true},           {"5", true},               {"7", true},  // a module's folder at the top stays
      {"8", false},            {"0123", false},           {"-4", true},  {"libs", true},
      {"fonts", true},         {"modules/7", true},       {"modules/5", false},  // a message id is no module
      {"modules/99", false},   {"media-cache/7", true},   {"media-cache/123", true},
      {"media-cache/6", false}, {"media-cache/x1", true},
  };
  for (const Case& c : cases) folder(c.rel);
  // Plain files at the top level are never swept, even with an orphan-like name.
  file("124");  // a file is no folder
  file("9.html");
  // A link named like an orphan goes as a link; the folder it leads to is never entered.
  fs::create_directories(dir.path() / "outside" / "keep");
  // The link named 77 is an orphan by name; the sweep must delete the link without following it
  // into the outside folder.
  fs::create_directory_symlink(dir.path() / "outside", slides / "77");

  ASSERT_TRUE(content_sync::sweep_orphan_dirs(f.db, slides));
  for (const Case& c : cases) EXPECT_EQ(has(c.rel), c.stays) << c.rel;
  EXPECT_TRUE(has("124"));
  EXPECT_TRUE(has("9.html"));
  EXPECT_FALSE(has("77"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep"));
  // Message dirs 8, 0123 and 77 make 3; modules/5 and modules/99 make 2; media-cache/6 makes 1.
  EXPECT_TRUE(log.contains("info sweep: deleted 3 message dir(s), 2 module dir(s), 1 media-cache dir(s)"));
}

TEST_F(SweepTest, QuietWhenNothingGoesAndWhenFoldersAreMissing) {
  folder("libs");
  ASSERT_TRUE(content_sync::sweep_orphan_dirs(f.db, slides));
  // A slides folder that does not exist is no error, and a sweep that deletes nothing logs
  // nothing.
  ASSERT_TRUE(content_sync::sweep_orphan_dirs(f.db, dir.path() / "nowhere"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SweepTest, AFailingQueryDeletesNothing) {
  folder("8");
  // Dropping the Module table makes the module id query fail; the sweep must stop before deleting,
  // so folder 8, an orphan, survives.
  f.sql("DROP TABLE Module;");
  auto r = content_sync::sweep_orphan_dirs(f.db, slides);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("module_ids: ")) << r.error();
  EXPECT_TRUE(has("8"));
}

// One message folder after its rows changed: what no row names goes, what they name stays.
TEST_F(SweepTest, StaleFilesLeaveCurrentMessageFolders) {
  // Message 5 uses composition index.html. Attachment 1 keeps its file as id, dash, the hash's
  // first eight characters, then the extension; attachment 2 has no hash and keeps "2.jpg".
  f.sql("INSERT INTO Composition (Id, FileName) VALUES (1, 'index.html');"
        "INSERT INTO Message (Id, CompositionId) VALUES (5, 1);"
        "INSERT INTO Attachment (Id, MessageId, Hash, Path) VALUES (1, 5, 'ab12cd34ff', 'a.png');"
        "INSERT INTO Attachment (Id, MessageId, Hash, Path) VALUES (2, 5, NULL, 'b.jpg');"
        "INSERT INTO Attachment (Id, MessageId, Hash, Path) VALUES (3, 5, 'ee', 'c-thumb.jpg');");
  // The pass counts as started five seconds ago; files made from here on are newer than that,
  // which is what spares the newer .part file.
  const auto started = fs::file_time_type::clock::now() - std::chrono::seconds(5);
  struct Entry {
    const char* name;
    bool stays;
  };
  // The files expected to go are 1-00000000.png, 12-ab12cd34.png, 7.pdf, old.html, OLD.HTM and the
  // aged 1-ab12cd34.part: the first is a wrong hash, the second a wrong attachment id.
  const Entry entries[] = {
      {"index.html", true},       {"5.html", true},          {"1-ab12cd34.png", true}, {"2.jpg", true},
      {"1-00000000.png", false},  {"12-ab12cd34.png", false}, {"7.pdf", false},        {"old.html", false},
      {"OLD.HTM", false},         {"1-ab12cd34.part", false}, {"5.html.0123456789abcdef.part", true},
      {"notes.txt", true},        {"5", true},
  };
  for (const Entry& e : entries) file(fmt::format("5/{}", e.name));
  fs::last_write_time(slides / "5" / "1-ab12cd34.part", started - std::chrono::hours(1));  // an earlier pass's
  // A subfolder inside the message folder is left alone by this sweep.
  fs::create_directories(slides / "5" / "9.dir");
  fs::create_directories(dir.path() / "outside");
  std::ofstream(dir.path() / "outside" / "keep.png") << "x";
  fs::create_symlink(dir.path() / "outside" / "keep.png", slides / "5" / "8.png");

  auto swept = content_sync::sweep_stale_files(f.db, slides, started);
  ASSERT_TRUE(swept) << swept.error();
  for (const Entry& e : entries) EXPECT_EQ(has(fmt::format("5/{}", e.name)), e.stays) << e.name;
  EXPECT_TRUE(has("5/9.dir"));
  EXPECT_FALSE(has("5/8.png"));  // the link goes, its target stays
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep.png"));
  // Six listed files go, plus the link 8.png, which makes 7.
  EXPECT_EQ(swept->files, 7u);
  EXPECT_TRUE(log.contains("info sweep: removed 7 stale file(s) ("));
}

// A message whose downloads failed keeps everything.
TEST_F(SweepTest, StaleFilesStayWhileAMessageIsIncomplete) {
  f.sql("INSERT INTO Message (Id) VALUES (5);"
        "INSERT INTO Attachment (Id, MessageId, Hash, Path) VALUES (1, 5, 'aa', 'a.png');");
  // Attachment 1 has no file with hash "aa" yet, so the message counts as incomplete and its
  // folder is skipped whole, without a log line.
  file("5/1-00000000.png");  // 1-aa.png not in yet
  ASSERT_TRUE(content_sync::sweep_stale_files(f.db, slides, fs::file_time_type::clock::now()));
  EXPECT_TRUE(has("5/1-00000000.png"));
  EXPECT_TRUE(log.lines().empty());
}

// Whatever the rows say, what the rendered page or the template names stays; a page that
// cannot be read keeps everything beside it.
TEST_F(SweepTest, FilesThatAPageNamesStay) {
  // Messages 6, 7 and 8 each have their current attachment file, an index.html and an orphan
  // 1-00000000.png; only folder 6 gets a readable page.
  for (int id : {6, 7, 8}) {
    f.sql(fmt::format("INSERT INTO Composition (Id, FileName) VALUES ({0}, 'index.html');"
                      "INSERT INTO Message (Id, CompositionId) VALUES ({0}, {0});"
                      "INSERT INTO Attachment (Id, MessageId, Hash, Path) VALUES (2{0}, {0}, 'bb', 'b.png');",
                      id));
    file(fmt::format("{0}/2{0}-bb.png", id));
    file(fmt::format("{}/index.html", id));
    file(fmt::format("{}/1-00000000.png", id));
  }
  auto write = [&](const std::string& rel, const std::string& text) { std::ofstream(slides / rel) << text; };
  // The last name straddles the first two pieces of the read; one ends the page.
  write("6/6.html", "<script>replace_image('2-00000000.png');</script><a href=\"old.html\">x2-11111111.png 13.jpg " +
                        std::string(64 * 1024 - 99, ' ') + "'2-44444444.png' 2-55555555.png");
  // The template names a file by an absolute /6/ path with a query string; the bare file name must
  // still be recognised.
  write("6/index.html", "<img src=\"/6/2-22222222.png?v=1\">");
  struct Entry {
    const char* name;
    bool stays;
  } entries[] = {
      {"2-00000000.png", true}, {"old.html", true},        {"2-22222222.png", true},  {"2-44444444.png", true},
      {"2-55555555.png", true}, {"2-11111111.png", false}, {"3.jpg", false},          {"2-33333333.png", false},
      {"1-00000000.png", false},
  };
  for (const Entry& e : entries) file(fmt::format("6/{}", e.name));
  fs::create_directories(dir.path() / "outside");
  // The path is relative to slides, so this writes into the outside folder next to it.
  write("../outside/page.html", "1-00000000.png");
  fs::create_symlink(dir.path() / "outside" / "page.html", slides / "7" / "7.html");  // not followed
  std::ofstream(slides / "8" / "8.html").close();
  // A page just over kPageScanLimit cannot be scanned, so folder 8 keeps its orphan too.
  fs::resize_file(slides / "8" / "8.html", content_sync::kPageScanLimit + 1);

  ASSERT_TRUE(content_sync::sweep_stale_files(f.db, slides, fs::file_time_type::clock::now()));
  for (const Entry& e : entries) EXPECT_EQ(has(fmt::format("6/{}", e.name)), e.stays) << e.name;
  EXPECT_TRUE(has("7/1-00000000.png"));
  EXPECT_TRUE(has("8/1-00000000.png"));
  // The current attachment file stays whatever the pages say.
  EXPECT_TRUE(has("6/26-bb.png"));
}

}  // namespace

namespace {

// A video message's attachment replaced while its page plays: the old file stays while the page
// runs (on screen, or fading in), and goes at the first sweep after it gave way.
TEST_F(SweepTest, FilesOfAPageThatRunsStayUntilItGivesWay) {
  f.sql("INSERT INTO Message (Id) VALUES (5);"
        "INSERT INTO Message (Id) VALUES (6);"
        "INSERT INTO Attachment (Id, MessageId, Hash, Path) VALUES (1, 5, 'newnew12', 'v.webm');"
        "INSERT INTO Attachment (Id, MessageId, Hash, Path) VALUES (2, 6, 'newnew12', 'v.webm');");
  // Five seconds in the future, so every file made here is older than the pass and any .part file
  // can go.
  const auto started = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  for (const char* rel : {"5/1-newnew12.webm", "5/1-oldold12.webm", "5/1-oldold12.part", "6/2-newnew12.webm",
                          "6/2-oldold12.webm"})
    file(rel);
  std::ofstream(slides / "5" / "5.html") << "<video src=\"1-newnew12.webm\">";
  std::ofstream(slides / "6" / "6.html") << "<video src=\"2-newnew12.webm\">";

  // Folder 5 and a module page are running, so 5's superseded video stays while its .part file
  // still goes; 6 is not running, so its old video goes.
  ASSERT_TRUE(content_sync::sweep_stale_files(f.db, slides, started, {"5", "module-3"}));
  EXPECT_TRUE(has("5/1-oldold12.webm"));
  EXPECT_FALSE(has("5/1-oldold12.part"));  // a temporary file is nobody's page's
  EXPECT_FALSE(has("6/2-oldold12.webm"));
  // Now only 6 runs, so 5's old video goes at this sweep while its current one stays.
  ASSERT_TRUE(content_sync::sweep_stale_files(f.db, slides, started, {"6"}));
  EXPECT_FALSE(has("5/1-oldold12.webm"));
  EXPECT_TRUE(has("5/1-newnew12.webm"));
}

}  // namespace
