/*
 * Tests util::read_file, which returns a file's bytes or an errno, and util::replace_file, which
 * writes to a temporary path and renames it over the target. A new file takes the given mode
 * filtered by the umask. An existing target keeps its exact mode whatever the umask or a stale
 * temporary file. A failed replace names the failing step and leaves no temporary behind, and a
 * symlink target is written through while the link stays.
 */
#include "util/files.h"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "support/text_file.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// Keeps the permission bits together with setuid, setgid and sticky; if stat fails, the failure is
// recorded but the test goes on.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

TEST(Files, ReadGivesTheBytesOrTheErrno) {
  TempDir dir;
  // The NUL in the middle shows that read_file keeps the bytes after it.
  std::ofstream(dir / "data", std::ios::binary) << std::string("a\0b\n", 4);
  EXPECT_EQ(util::read_file(dir / "data"), std::string("a\0b\n", 4));
  EXPECT_EQ(util::read_file(dir / "missing"), std::unexpected(ENOENT));
  // Reading a folder fails with EISDIR.
  EXPECT_EQ(util::read_file(dir.path()), std::unexpected(EISDIR));
}

TEST(Files, ReplaceWritesWholeAndKeepsTheTargetsPermissions) {
  TempDir dir;
  ASSERT_TRUE(util::replace_file(dir / "new", "fresh", dir / "new.tmp", 0640));
  EXPECT_EQ(read_file(dir / "new"), "fresh");
  // The umask can only be read by setting it, so it is set to 0 and restored at once. The expected
  // mode is 0640 with the umask bits cleared; for example, umask 077 gives 0600.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(mode_of(dir / "new"), 0640u & ~umask);

  std::ofstream(dir / "kept") << "old";
  ::chmod((dir / "kept").c_str(), 0600);
  // No mode is passed here, and the existing 0600 must survive.
  ASSERT_TRUE(util::replace_file(dir / "kept", "new", dir / "kept.tmp"));
  EXPECT_EQ(read_file(dir / "kept"), "new");
  EXPECT_EQ(mode_of(dir / "kept"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "kept.tmp"));
}

TEST(Files, AFailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  // A folder with something in it cannot be renamed over.
  fs::create_directories(dir / "target" / "inside");
  // Renaming a file over a non-empty folder fails, so the error names the rename step, and its
  // text holds both paths and the cause.
  auto renamed = util::replace_file(dir / "target", "x", dir / "target.tmp");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, util::ReplaceError::Step::rename);
  EXPECT_EQ(renamed.error().text, "rename " + (dir / "target.tmp").string() + " to " + (dir / "target").string() +
                                      ": " + renamed.error().cause);
  EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));

  // The temporary file's folder does not exist, so creation fails before the target is touched,
  // and "file" never appears.
  auto created = util::replace_file(dir / "file", "x", dir / "no" / "such" / "folder.tmp");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().step, util::ReplaceError::Step::create);
  EXPECT_FALSE(fs::exists(dir / "file"));
}

TEST(Files, ReplaceKeepsTheExactModeAndWritesThroughALink) {
  TempDir dir;
  // A narrow umask and a left-over temporary file of another mode change nothing.
  const mode_t old_umask = ::umask(077);
  std::ofstream(dir / "shared") << "old";
  ::chmod((dir / "shared").c_str(), 0664);
  // The stale temporary file's 0600 must not carry over to the target.
  std::ofstream(dir / "shared.tmp") << "stale";
  ::chmod((dir / "shared.tmp").c_str(), 0600);
  auto replaced = util::replace_file(dir / "shared", "new", dir / "shared.tmp");
  ::umask(old_umask);
  ASSERT_TRUE(replaced) << replaced.error().text;
  EXPECT_EQ(read_file(dir / "shared"), "new");
  EXPECT_EQ(mode_of(dir / "shared"), 0664u);

  // The link stays a link, and the file it points to (in another folder) gets the bytes.
  fs::create_directories(dir / "real");
  std::ofstream(dir / "real" / "config") << "old";
  ::chmod((dir / "real" / "config").c_str(), 0640);
  // The link target is relative, so it resolves from inside dir.
  fs::create_symlink("real/config", dir / "config");
  ASSERT_TRUE(util::replace_file(dir / "config", "through", dir / "config.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir / "config"));
  EXPECT_EQ(read_file(dir / "real" / "config"), "through");
  EXPECT_EQ(mode_of(dir / "real" / "config"), 0640u);
  EXPECT_FALSE(fs::exists(dir / "config.tmp"));
  // No temporary file may be left in either folder.
  EXPECT_FALSE(fs::exists(dir / "real" / "config.tmp"));
}
