#pragma once
// Runs one test case again as the unprivileged user "nobody" (65534:65534) through setpriv, for
// cases that root would pass for the wrong reason (root writes anywhere). The case runs in a
// copy of this test program, with the given files copied beside it, inside a temporary folder
// that user can read: the build and source folders may not be.

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace testing_support {

// The case's exit code (0: passed). files land in a folder whose path the case finds in the
// environment variable files_env; TMPDIR and HOME point at a folder it may write.
inline int run_as_nobody(const std::string& test, const std::string& files_env,
                         const std::vector<std::filesystem::path>& files) {
  namespace fs = std::filesystem;
  TempDir shared;
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  fs::permissions(shared.path(), open);
  const fs::path program = shared / "test";
  const fs::path data = shared / "files";
  const fs::path tmp = shared / "tmp";
  fs::copy_file("/proc/self/exe", program);
  fs::permissions(program, open);
  fs::create_directory(data);
  fs::permissions(data, open);
  for (const auto& f : files) {
    fs::copy_file(f, data / f.filename());
    fs::permissions(data / f.filename(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
  }
  fs::create_directory(tmp);
  ::chmod(tmp.c_str(), 01777);
  const std::string command = fmt::format(
      "setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin TMPDIR='{0}' HOME='{0}' {1}='{2}' "
      "'{3}' --gtest_filter='{4}'",
      tmp.string(), files_env, data.string(), program.string(), test);
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace testing_support
