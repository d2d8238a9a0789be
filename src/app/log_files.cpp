/*
 * Lists the log folder, sorts its log files newest first and unlinks those past the keep count.
 * The file the logger has open is set aside, so it survives whatever its modification time.
 */
#include "app/log_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "logging/log.h"
#include "util/utf8.h"

namespace app {
namespace fs = std::filesystem;

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  // An empty path never matches, so with no open log file nothing is set aside.
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

void prune_old_logs(const fs::path& folder, std::size_t keep) {
  struct Log {
    fs::file_time_type modified;
    fs::path path;
  };
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const fs::path open_file = logging::current_file();
  bool open_listed = false;
  std::vector<Log> logs;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Names that are not valid UTF-8, and files whose time can't be read, are skipped and so never
    // deleted.
    if (!util::valid_utf8(name) || name.find(".log") == std::string::npos) continue;
    std::error_code time_ec;
    auto modified = it->last_write_time(time_ec);
    if (time_ec) continue;
    if (same_file(it->path(), open_file)) {
      open_listed = true;  // kept whatever its time says
      continue;
    }
    logs.push_back({modified, it->path()});
  }
  // Newest first; the sort is stable, so files with equal times keep directory order.
  std::stable_sort(logs.begin(), logs.end(),
                   [](const Log& a, const Log& b) { return a.modified > b.modified; });

  auto log = logging::get("vorlinax_app_lib");
  // The open file takes one keep slot: keep 5 with it listed spares 4 others, and keep 0 still
  // spares the open file.
  std::size_t keep_others = open_listed ? (keep > 0 ? keep - 1 : 0) : keep;
  std::size_t deleted = 0;
  for (std::size_t i = keep_others; i < logs.size(); ++i) {
    if (::unlink(logs[i].path.c_str()) == 0)
      ++deleted;
    else
      log->warn("prune_old_logs: remove {}: {}", logs[i].path.string(), std::strerror(errno));
  }
  if (deleted > 0) log->info("prune_old_logs: deleted {} old log file(s), keeping {}", deleted, keep);
}

}  // namespace app
