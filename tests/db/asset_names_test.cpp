/*
 * Table-driven checks of the naming helpers: the atlas image name taken from a page file, the
 * local and image file names of an attachment, and the test that picks out thumbnail and original
 * variants. Each failure message carries its case's input, so a failing row names itself.
 */
#include "db/asset_names.h"

#include <gtest/gtest.h>

namespace {

TEST(AtlasFileName, TakesTheStemOfTheLastSegment) {
  struct Case {
    const char* file;
    std::optional<std::string> atlas;
  } cases[] = {
      {"index.html", "index_atlas_1.png"}, {"pages/promo.final.html", "promo.final_atlas_1.png"},
      {"slide", "slide_atlas_1.png"},      {".tpl", ".tpl_atlas_1.png"},
      {"a\\b.htm", "b_atlas_1.png"},        {"pages/", std::nullopt},
      {"", std::nullopt},
  };
  // The expected names keep the stem of the last segment, split on '/' or '\', drop only the last
  // extension and keep a leading dot; an empty last segment gives no name.
  for (const auto& c : cases) EXPECT_EQ(db::atlas_file_name(c.file), c.atlas) << c.file;
}

TEST(AttachmentFileName, FollowsTheVariantAndExtensionRules) {
  const std::string hash = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::int64_t id;
    std::optional<std::string> hash, path;
    const char* local;
    const char* image;
  } cases[] = {
      {40, hash, "uploads/Photo.JPG", "40-01234567.JPG", "40-0123456789abcdef0123456789abcdef.JPG"},
      {12, std::nullopt, "clip.quicktime", "12.bin", "12.bin"},
      {12, std::nullopt, "archive.tar.gz", "12.gz", "12.gz"},
      {12, std::nullopt, "noext", "12.noext", "12.noext"},
      {12, std::nullopt, "report", "12.bin", "12.bin"},
      {12, std::nullopt, "x.p-g", "12.bin", "12.bin"},
      {12, std::nullopt, "photo.", "12.", "12."},
      {12, std::nullopt, std::nullopt, "12.bin", "12.bin"},
      {12, std::nullopt, "bild.größe", "12.bin", "12.bin"},  // 7 bytes
      {12, std::nullopt, "a.äö", "12.äö", "12.äö"},
      {12, "abcde", "a.png", "12-abcde.png", "12-abcde.png"},
      {-3, "../../etc/x", "a.png", "-3-et.png", "-3-../../etc/x.png"},
  };
  for (const auto& c : cases) {
    // Per these rows the extension is the text after the last dot, or the whole name when there is
    // none. It falls back to 'bin' past five bytes ('report', 'größe') or when it holds '-'. The
    // local name cuts the hash to eight characters and keeps what follows the last slash, so
    // '../../etc/x' leaves 'et'. The image name keeps the whole hash.
    EXPECT_EQ(db::attachment_file_name(c.id, c.hash, c.path), c.local) << c.local;
    EXPECT_EQ(db::attachment_image_name(c.id, c.hash, c.path), c.image) << c.image;
  }
}

TEST(VariantPath, LeavesOutThumbsAndOriginals) {
  for (const char* p : {"x-Thumb.PNG", "x-original.jpg", "x-origin.gif", "uploads/photo-thumb.jpg"})
    EXPECT_TRUE(db::is_variant_path(p)) << p;
  for (const char* p : {"thumbs/x.png", "x-thumb", "photo.thumb.jpg", "x-thumbs.png", "x.png"})
    EXPECT_FALSE(db::is_variant_path(p)) << p;
}

}  // namespace
