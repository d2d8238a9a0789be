#include "sync/sweep.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "db/queries.h"
#include "shell/log.h"
#include "sync/sync_status.h"
#include "util/utf8.h"

namespace content_sync {

namespace fs = std::filesystem;

namespace {

auto logger() { return shell::log::get(kSyncLogTarget); }

using IdSet = std::unordered_set<std::string>;

bool all_digits(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// The entry's name as text; none when it is not valid UTF-8.
std::optional<std::string> name_of(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (!util::valid_utf8(name)) return std::nullopt;
  return name;
}

// Removes the orphan folders of one phase; the number removed.
std::size_t sweep_folder(const fs::path& folder, const IdSet& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = name_of(*it);
    if (!name || !all_digits(*name) || keep.contains(*name)) continue;
    const fs::path path = it->path();
    std::error_code st_ec;
    const fs::file_status link = fs::symlink_status(path, st_ec);
    if (st_ec) continue;
    std::error_code rm_ec;
    if (fs::is_symlink(link)) {
      // A link that leads to a folder goes as a link; its target is never entered.
      if (!fs::is_directory(fs::status(path, st_ec))) continue;
      fs::remove(path, rm_ec);
    } else if (fs::is_directory(link)) {
      fs::remove_all(path, rm_ec);
    } else {
      continue;
    }
    if (rm_ec) {
      logger()->warn("sweep: remove {}: {}", path.string(), rm_ec.message());
      continue;
    }
    ++removed;
  }
  return removed;
}

IdSet texts(const std::vector<std::int64_t>& ids) {
  IdSet out;
  for (auto id : ids) out.insert(std::to_string(id));
  return out;
}

}  // namespace

std::expected<void, std::string> sweep_orphan_dirs(db::Db& db, const fs::path& slides) {
  auto messages = db::message_ids(db);
  if (!messages) return std::unexpected("message_ids: " + messages.error());
  auto modules = db::module_ids(db);
  if (!modules) return std::unexpected("module_ids: " + modules.error());
  const IdSet message_set = texts(*messages);
  const IdSet module_set = texts(*modules);
  IdSet known = message_set;
  known.insert(module_set.begin(), module_set.end());

  const std::size_t message_dirs = sweep_folder(slides, known);
  const std::size_t module_dirs = sweep_folder(slides / "modules", module_set);
  const std::size_t cache_dirs = sweep_folder(slides / "media-cache", known);
  if (message_dirs + module_dirs + cache_dirs > 0)
    logger()->info("sweep: deleted {} message dir(s), {} module dir(s), {} media-cache dir(s)", message_dirs,
                   module_dirs, cache_dirs);
  return {};
}

std::expected<void, std::string> sweep_orphan_dirs(const shell::App& app, const fs::path& slides) {
  return sweep_orphan_dirs(app.state<db::Db>(), slides);
}

void invalidate_message_attachments(const fs::path& slides, std::int64_t message_id, db::Db& db) {
  const std::string id_text = std::to_string(message_id);
  const fs::path folder = slides / id_text;
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  if (ec) return;

  std::vector<std::string> prefixes;  // "<id>-" and "<id>." per attachment, in row order
  {
    auto lock = db.lock();
    try {
      SQLite::Statement st(lock.conn(), "SELECT Id FROM Attachment WHERE MessageId = ?1");
      st.bind(1, static_cast<std::int64_t>(message_id));
      try {
        while (st.executeStep()) {
          const SQLite::Column col = st.getColumn(0);
          if (col.getType() != SQLITE_INTEGER) continue;
          const std::string a = std::to_string(col.getInt64());
          prefixes.push_back(a + "-");
          prefixes.push_back(a + ".");
        }
      } catch (const std::exception&) {
        // a failing step ends the list where it stands
      }
    } catch (const std::exception&) {
      prefixes.clear();
    }
  }
  if (prefixes.empty()) return;

  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const std::string page = id_text + ".html";
  std::size_t wiped = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = name_of(*it);
    if (!name || *name == page) continue;
    for (const std::string& prefix : prefixes) {
      if (!name->starts_with(prefix)) continue;
      const fs::path path = it->path();
      // unlink: a folder of that name is refused, never emptied.
      if (::unlink(path.c_str()) != 0) {
        logger()->warn("invalidate_message_attachments: remove {}: {}", path.string(),
                       std::error_code(errno, std::generic_category()).message());
      } else {
        ++wiped;
      }
      break;
    }
  }
  if (wiped > 0)
    logger()->info("message {}: wiped {} attachment file(s), next asset-sync will refetch", message_id, wiped);
}

}  // namespace content_sync
