/*
 * Deletes leftovers under the "slides" folder in two ways. sweep_orphan_dirs removes folders with
 * numeric names that match no stored message or module id, looking under slides itself, its
 * modules folder and its media cache. sweep_stale_files walks each stored message's folder and
 * unlinks files the rows no longer list, such as attachment-shaped names, pages and leftover .part
 * files. It does so only when every listed file is present, and it keeps names that a page on disk
 * mentions or that belong to a message now on screen. Links are removed as links and never
 * entered, and a failure on one entry is logged or skipped without ending the sweep.
 */
#include "sync/sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <cerrno>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "db/asset_names.h"
#include "db/queries.h"
#include "logging/log.h"
#include "playback/hang_hold.h"
#include "sync/sync_status.h"
#include "util/files.h"
#include "util/path_join.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace content_sync {

namespace fs = std::filesystem;

namespace {

auto logger() { return logging::get(kSyncLogTarget); }

using IdSet = std::unordered_set<std::string>;

// Only names made entirely of ASCII digits are taken as ids, so "12a" or an empty name is never
// swept.
bool all_digits(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// The entry's name as text; none when it is not valid UTF-8.
std::optional<std::string> name_of(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  // A name that is not valid UTF-8 is skipped by both sweeps, so it is never removed.
  if (!util::valid_utf8(name)) return std::nullopt;
  return name;
}

// Removes the orphan folders of one phase; the number removed.
std::size_t sweep_folder(const fs::path& folder, const IdSet& keep) {
  std::error_code ec;
  // A missing or unreadable folder counts as nothing removed.
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  // An iteration error stops this folder's walk and keeps the count so far.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = name_of(*it);
    // Names are compared as decimal text: folder "42" stays when id 42 is kept, but "042" does not
    // match and is removed.
    if (!name || !all_digits(*name) || keep.contains(*name)) continue;
    const fs::path path = it->path();
    std::error_code st_ec;
    // symlink_status looks at the entry itself, so a link is told apart from a real folder.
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
      // Plain files with numeric names are not touched.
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
  // If either id query fails, the sweep stops before anything is deleted.
  if (!messages) return std::unexpected("message_ids: " + messages.error());
  auto modules = db::module_ids(db);
  if (!modules) return std::unexpected("module_ids: " + modules.error());
  const IdSet message_set = texts(*messages);
  const IdSet module_set = texts(*modules);
  // Top-level and media-cache folders may belong to a message or a module; the modules folder is
  // checked against module ids only.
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

// Accepts an optional leading "-", one or more digits, optionally "-" followed by letters and
// digits, then one "." and a non-empty extension with no further dot. "12.png" and "-3-ab9.jpg"
// pass, while "x12.png" and "12.tar.gz" do not.
bool attachment_name_form(std::string_view name) {
  std::size_t i = 0;
  if (i < name.size() && name[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < name.size() && name[i] == '-') {
    ++i;
    while (i < name.size() && std::isalnum(static_cast<unsigned char>(name[i]))) ++i;
  }
  if (i >= name.size() || name[i] != '.') return false;
  const std::string_view ext = name.substr(i + 1);
  return !ext.empty() && ext.find('.') == std::string_view::npos;
}

namespace {

struct MessageFiles {
  std::optional<std::string> file_name;   // the composition file
  std::vector<db::AttachmentRow> attachments;
};

// Reads every message with its composition file name, then every attachment, all under one
// database lock. Attachments whose message was not among the first query's rows are dropped, and
// any SQLite exception becomes the error text.
std::expected<std::map<std::int64_t, MessageFiles>, std::string> read_message_files(db::Db& db) {
  std::map<std::int64_t, MessageFiles> out;
  auto lock = db.lock();
  try {
    SQLite::Statement messages(lock.conn(),
                               "SELECT m.Id, c.FileName FROM Message m LEFT JOIN Composition c ON m.CompositionId = c.Id");
    while (messages.executeStep()) {
      // operator[] creates the entry, so a message without a composition still gets one, with no
      // file name.
      MessageFiles& files = out[messages.getColumn(0).getInt64()];
      if (!messages.getColumn(1).isNull()) files.file_name = messages.getColumn(1).getString();
    }
    SQLite::Statement attachments(lock.conn(), "SELECT MessageId, Id, Hash, Path FROM Attachment");
    while (attachments.executeStep()) {
      auto it = out.find(attachments.getColumn(0).getInt64());
      if (it == out.end()) continue;
      db::AttachmentRow row;
      row.id = attachments.getColumn(1).getInt64();
      if (!attachments.getColumn(2).isNull()) row.hash = attachments.getColumn(2).getString();
      if (!attachments.getColumn(3).isNull()) row.path = attachments.getColumn(3).getString();
      it->second.attachments.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

// suffix must already be lower case, since only the end of name is lowered.
bool ends_with_ci(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && util::ascii_lower(name.substr(name.size() - suffix.size())) == suffix;
}

// A broken link still counts as existing.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A byte that can be part of a file name as a page writes it.
bool name_byte(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c >= 0x80; }

// A stale-looking file in a message folder.
struct Candidate {
  std::string name;
  fs::path path;
  bool part = false;  // a temporary file: no page names it
};

}  // namespace

// Reports which of names appear in the page as whole file names, meaning no name byte directly
// before or after them. A missing page names nothing. A page that is a link, is not a regular
// file, is too large or cannot be read gives none, and callers treat that as unknown.
std::optional<std::unordered_set<std::string>> names_in_page(const fs::path& page,
                                                             const std::vector<std::string>& names) {
  std::unordered_set<std::string> found;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(page, ec);
  if (status.type() == fs::file_type::not_found) return found;
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(page, ec);
  if (ec || size > kPageScanLimit) return std::nullopt;

  std::size_t longest = 0;
  for (const std::string& name : names) longest = std::max(longest, name.size());
  // The tail carried from one piece to the next: the longest name and the byte before it.
  const std::size_t carry = longest + 1;
  std::string window;
  bool at_start = true;  // window[0] is the page's first byte
  auto scan = [&](bool at_end) {
    for (const std::string& name : names) {
      if (name.empty() || found.contains(name)) continue;
      for (std::size_t pos = window.find(name); pos != std::string::npos; pos = window.find(name, pos + 1)) {
        const std::size_t end = pos + name.size();
        // A match that touches the window's end is decided after the next piece arrives, when its
        // closing byte is known.
        if (end == window.size() && !at_end) break;  // the byte after it comes with the next piece
        // Such a match was already judged before the tail was cut, while its preceding byte was
        // still present.
        if (pos == 0 && !at_start) continue;         // seen whole in the piece before
        // "a.png" inside "xa.png" is not counted, but inside src="a.png" it is.
        const bool open = pos == 0 || !name_byte(static_cast<unsigned char>(window[pos - 1]));
        const bool closed = end == window.size() || !name_byte(static_cast<unsigned char>(window[end]));
        if (open && closed) {
          found.insert(name);
          break;
        }
      }
    }
  };
  auto read = util::read_file_pieces(page, [&](std::string_view piece) {
    window.append(piece);
    scan(false);
    if (window.size() > carry) {
      window.erase(0, window.size() - carry);
      at_start = false;
    }
  });
  if (!read) return std::nullopt;
  // A final scan settles matches that end at the page's last byte.
  scan(true);
  return found;
}

// Collects the shown and incoming stage ids from the hang witness; without that state, nothing
// counts as on screen.
std::unordered_set<std::string> messages_on_screen(const shell::App& app) {
  std::unordered_set<std::string> ids;
  const auto* witness = app.try_state<playback::HangWitness>();
  if (!witness) return ids;
  witness->record.with([&](const playback::HangWitness::Record& r) {
    if (!r.stage) return;
    for (const auto& id : {r.stage->shown, r.stage->incoming})
      if (id) ids.insert(*id);  // a module's slide id ("module-…") names no message folder
  });
  return ids;
}

std::expected<StaleSweep, std::string> sweep_stale_files(db::Db& db, const fs::path& slides,
                                                         fs::file_time_type started,
                                                         const std::unordered_set<std::string>& on_screen) {
  auto rows = read_message_files(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  StaleSweep swept;
  for (const auto& [id, files] : *rows) {
    const std::string id_text = std::to_string(id);
    const fs::path folder = slides / id_text;
    std::error_code ec;
    // Only real folders are swept; a missing folder or a link to one is skipped.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;  // a link is never entered

    const std::string page = id_text + ".html";
    // The page, the composition file and every attachment's file name are never candidates.
    std::unordered_set<std::string> keep{page};
    std::vector<fs::path> pages{folder / page};
    bool complete = true;
    if (files.file_name) {
      keep.insert(*files.file_name);
      auto path = util::join_checked(folder, *files.file_name);
      if (path) {
        // A composition name that join_checked rejects stays in keep but is neither checked for
        // presence nor scanned.
        if (!exists_no_follow(*path)) complete = false;
        pages.push_back(*path);
      }
    }
    for (const db::AttachmentRow& a : files.attachments) {
      const std::string name = db::attachment_file_name(a);
      keep.insert(name);
      // Variant-path attachments need not be present; any other missing attachment marks the
      // folder incomplete.
      if (!(a.path && db::is_variant_path(*a.path)) && !exists_no_follow(folder / name)) complete = false;
    }
    if (!complete) continue;  // its downloads failed: the old files may still be all it has

    std::vector<Candidate> candidates;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      auto name = name_of(*it);
      if (!name || keep.contains(*name)) continue;
      std::error_code st_ec;
      const fs::file_status status = fs::symlink_status(it->path(), st_ec);
      // Only regular files and links are considered, so sub-folders stay.
      if (st_ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) continue;
      if (name->ends_with(".part")) {
        // A temporary file of this pass may still be in use (a page being rendered).
        bool stale = fs::is_symlink(status);
        if (!stale) {
          const auto written = fs::last_write_time(it->path(), st_ec);
          // A .part file written before the sweep's start time counts as stale; a link named .part
          // always does.
          stale = !st_ec && written < started;
        }
        if (stale) candidates.push_back({*name, it->path(), true});
      } else if (attachment_name_form(*name) || ends_with_ci(*name, ".html") || ends_with_ci(*name, ".htm")) {
        candidates.push_back({*name, it->path(), false});
      }
    }

    // Whatever the rows say, a file that a page on disk names stays until that page goes or is
    // rendered again: the screen may be showing it.
    std::vector<std::string> names;
    for (const Candidate& c : candidates)
      if (!c.part) names.push_back(c.name);
    std::unordered_set<std::string> named;
    bool unknown = false;
    for (const fs::path& path : pages) {
      // Without any non-part candidates, no page is read.
      if (names.empty()) break;
      auto in_page = names_in_page(path, names);
      if (!in_page) {
        // A page that cannot be scanned keeps every non-part candidate in this folder.
        unknown = true;
        break;
      }
      named.insert(in_page->begin(), in_page->end());
    }

    // A page that runs reads what it was written with, until it gives way.
    const bool running = on_screen.contains(id_text);
    for (const Candidate& c : candidates) {
      // .part candidates are removed even while the message is running or named in a page.
      if (!c.part && (running || unknown || named.contains(c.name))) continue;
      struct stat st {};
      // The size is read before unlinking, for the byte count. A failed lstat counts as 0, and for
      // a link this is the link's own size.
      const std::uintmax_t size = ::lstat(c.path.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
      // unlink removes the link itself, never what it leads to.
      if (::unlink(c.path.c_str()) != 0) {
        logger()->warn("sweep: remove {}: {}", c.path.string(), std::error_code(errno, std::generic_category()).message());
        continue;
      }
      ++swept.files;
      swept.bytes += size;
    }
  }
  // The summary is logged only when something was removed.
  if (swept.files > 0) logger()->info("sweep: removed {} stale file(s) ({} bytes)", swept.files, swept.bytes);
  return swept;
}

}  // namespace content_sync
