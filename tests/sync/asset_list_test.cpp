/*
 * Checks how content_sync::collect_asset_list turns the Composition, Message, Module and
 * Attachment rows of a test database into AssetJob entries. Each entry holds a source URL, a
 * destination under the slides root, a label, an optional expected digest and an optional flag.
 * Each test writes rows with SQL and then compares the returned jobs, or their labels, with a
 * fixed list. Together the tests cover job order, the skipping of one unsafe name, an empty
 * database, and a bad row that fails the whole list.
 */
#include "sync/asset_list.h"

#include <gtest/gtest.h>

#include "support/db_file.h"
#include "support/log_lines.h"

namespace {

using content_sync::AssetJob;

// Each test gets a fresh database file. The first base URL prefixes attachment URLs
// (…/api/GetFile/GetImage), and the second prefixes html-template and html-module URLs, as the
// expected jobs show.
struct AssetListTest : ::testing::Test {
  testing_support::DbFile f;
  std::filesystem::path slides = "/data/slides";
  content_sync::AssetBases bases{"https://cms/api/", "https://cms/v4/"};
};

// The expected order is: template jobs by message, then template atlases, then each module with
// its atlas, then attachments. Message 14, whose composition has no FileName, gets no job. Neither
// do module 8 and attachment 41.
TEST_F(AssetListTest, ListsEveryJobInStatementOrder) {
  f.sql(R"(
    INSERT INTO Composition (Id, FileName, Hash) VALUES (1, 'index.html', 'AAA'), (2, 'pages/', NULL), (3, NULL, 'x');
    INSERT INTO Message (Id, CompositionId) VALUES (12, 1), (13, 2), (14, 3), (15, 1);
    INSERT INTO Module (Id, FileName, Hash) VALUES (7, 'mod.html', 'MMM'), (8, 'mod.html', NULL), (9, 'dir/m.htm', 'H9');
    INSERT INTO Attachment (Id, MessageId, Path, Hash) VALUES
      (40, 12, 'uploads/Photo.JPG', '0123456789abcdef0123456789abcdef'),
      (41, 12, 'uploads/photo-thumb.jpg', 'ffff'),
      (42, 99, NULL, NULL);
  )");
  auto jobs = content_sync::collect_asset_list(f.db, slides, bases);
  ASSERT_TRUE(jobs) << jobs.error();
  // Attachment 40 is fetched by its full digest, with its extension kept as written ("JPG"), but
  // is saved as Id plus the first eight digest characters ("40-01234567.JPG"). Attachment 42 has
  // no Path, so it becomes "42.bin" under message 99 even though no Message row 99 exists.
  const std::vector<AssetJob> expected = {
      {"https://cms/v4/html-template/index.html", "/data/slides/12/index.html", "template:12/index.html", "AAA", false},
      {"https://cms/v4/html-template/pages/", "/data/slides/13/pages", "template:13/pages/", std::nullopt, false},
      {"https://cms/v4/html-template/index.html", "/data/slides/15/index.html", "template:15/index.html", "AAA", false},
      {"https://cms/v4/html-template/images/index_atlas_1.png", "/data/slides/12/images/index_atlas_1.png",
       "template-atlas:12/index_atlas_1.png", std::nullopt, true},
      {"https://cms/v4/html-template/images/index_atlas_1.png", "/data/slides/15/images/index_atlas_1.png",
       "template-atlas:15/index_atlas_1.png", std::nullopt, true},
      {"https://cms/v4/html-module/mod.html", "/data/slides/modules/7/mod.html", "module:7/mod.html", "MMM", false},
      {"https://cms/v4/html-module/images/mod_atlas_1.png", "/data/slides/modules/7/images/mod_atlas_1.png",
       "module-atlas:7/mod_atlas_1.png", std::nullopt, true},
      {"https://cms/v4/html-module/dir/m.htm", "/data/slides/modules/9/dir/m.htm", "module:9/dir/m.htm", "H9", false},
      {"https://cms/v4/html-module/images/m_atlas_1.png", "/data/slides/modules/9/images/m_atlas_1.png",
       "module-atlas:9/m_atlas_1.png", std::nullopt, true},
      {"https://cms/api/api/GetFile/GetImage?ImageName=40-0123456789abcdef0123456789abcdef.JPG",
       "/data/slides/12/40-01234567.JPG", "attachment:12/40", "0123456789abcdef0123456789abcdef", false},
      {"https://cms/api/api/GetFile/GetImage?ImageName=42.bin", "/data/slides/99/42.bin", "attachment:99/42",
       std::nullopt, false},
  };
  // "pages/" has an empty last segment: its template job is dropped, and it has no atlas.
  std::vector<AssetJob> want = expected;
  // Index 1 is the "pages/" template job.
  want.erase(want.begin() + 1);
  EXPECT_EQ(*jobs, want);
}

// Only the main job of an unsafe name is dropped. The atlas jobs for the same composition or
// module stay, named from the last segment's stem, so "../../escape.html" still yields
// "escape_atlas_1.png".
TEST_F(AssetListTest, AnUnsafeFileNameDropsOnlyItsOwnJob) {
  testing_support::LogLines log("vorlinax_app_lib::assets");
  f.sql(R"(
    INSERT INTO Composition (Id, FileName, Hash) VALUES (1, '../../escape.html', 'A'), (2, 'ok.html', 'B');
    INSERT INTO Message (Id, CompositionId) VALUES (12, 1), (13, 2);
    INSERT INTO Module (Id, FileName, Hash) VALUES (7, '/etc/m.html', 'M');
  )");
  auto jobs = content_sync::collect_asset_list(f.db, slides, bases);
  ASSERT_TRUE(jobs) << jobs.error();
  std::vector<std::string> labels;
  for (const auto& j : *jobs) labels.push_back(j.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"template:13/ok.html", "template-atlas:12/escape_atlas_1.png",
                                              "template-atlas:13/ok_atlas_1.png", "module-atlas:7/m_atlas_1.png"}));
  // The warning quotes the label built from the raw name. The module label therefore reads
  // "module:7//etc/m.html", with a doubled slash.
  EXPECT_TRUE(log.contains("warning collect_asset_list: skipping template:12/../../escape.html: unsafe name"));
  EXPECT_TRUE(log.contains("warning collect_asset_list: skipping module:7//etc/m.html: unsafe name"));
}

TEST_F(AssetListTest, EmptyTablesGiveNoJobsAndABadRowFailsTheList) {
  auto empty = content_sync::collect_asset_list(f.db, slides, bases);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Unlike attachment 42, which lacks only Path and Hash, this row has no MessageId, and
  // collect_asset_list fails as a whole instead of skipping it.
  f.sql("INSERT INTO Attachment (Id, MessageId) VALUES (1, NULL)");
  EXPECT_FALSE(content_sync::collect_asset_list(f.db, slides, bases));
  // The lock was released.
  EXPECT_EQ(f.cell("SELECT COUNT(*) FROM Attachment"), "1");
}

}  // namespace
