// Slide refresh over a large mirror: refresh_slides over 10,000 messages in 100 play-all
// categories (one composition file and two attachments each, all on disk), against the bare SQL
// reads one refresh needs (the pinned list, the playlist items, each category's rows, each
// message's text and attachments) through prepared sqlite3 statements in the same run.
// Target: refresh at most 2x the bare reads. Both are timed with and without the index on
// Attachment.MessageId, so its gain shows.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include "app/managed_state.h"
#include "db/asset_names.h"
#include "db/database.h"
#include "db/statement.h"
#include "logging/log.h"
#include "playback/slide_refresh.h"
#include "shell/events.h"
#include "util/clock.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 10,000 messages over 100 categories put 100 messages in each category.
constexpr int kMessages = 10000;
constexpr int kCategories = 100;
constexpr int kRuns = 5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Unlike a plain insert check, this one also accepts SQLITE_ROW, because the same helper guards
// prepares, inserts and execs.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Uses the SQL text itself as the error label, so a failing statement is printed whole.
void exec(sqlite3* db, const std::string& sql) { check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str()); }

// The mirror: rows through the raw API in one transaction, and the files beside them.
void build_mirror(const fs::path& db_path, const fs::path& slides) {
  sqlite3* db = nullptr;
  check(sqlite3_open(db_path.c_str(), &db), db, "open");
  exec(db, "BEGIN");
  // All messages share composition 1, whose FileName index.html matches the file written into each
  // message's folder below.
  exec(db, "INSERT INTO Composition (Id, FileName, Hash) VALUES (1, 'index.html', '0123456789abcdef0123456789abcdef')");
  for (int c = 1; c <= kCategories; ++c) {
    // Every category plays all of its messages and has a playlist item with the same id and sort
    // order, so the playlist lists the 100 categories in order.
    exec(db, fmt::format("INSERT INTO MessageCategory (Id, PlayAllMessages, SortOrder) VALUES ({}, 1, {})", c, c));
    exec(db, fmt::format("INSERT INTO PlaylistItem (Id, SortOrder, MessageCategoryId) VALUES ({}, {}, {})", c, c, c));
  }
  sqlite3_stmt* msg = nullptr;
  sqlite3_stmt* att = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO Message (Id, Name, Text, Duration, SortOrder, CompositionId, MessageCategoryId, "
                           "PublishDays, PublishStartTime, PublishEndTime, CreatedOn, Source) "
                           "VALUES (?1, 'm', ?2, 10, ?3, 1, ?4, '0,1,2,3,4,5,6', '00:00', '23:59', '2024-01-01T00:00:00', 'player')",
                           -1, &msg, nullptr),
        db, "prepare message");
  check(sqlite3_prepare_v2(db, "INSERT INTO Attachment (Id, MessageId, Path, Hash, Description) VALUES (?1, ?2, ?3, ?4, NULL)",
                           -1, &att, nullptr),
        db, "prepare attachment");
  const std::string text = "<data><Text1>Opening hours changed this week</Text1><title>Notice</title></data>";
  // The category is 1 + i % 100: message 1 goes to category 2, and messages 100 and 10000 go to
  // category 1. StartOn, EndOn, IsPublished and IsPinned stay NULL, so every message is active and
  // none is pinned.
  for (int i = 1; i <= kMessages; ++i) {
    sqlite3_bind_int64(msg, 1, i);
    sqlite3_bind_text(msg, 2, text.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(msg, 3, i % 7);
    sqlite3_bind_int64(msg, 4, 1 + i % kCategories);
    check(sqlite3_step(msg), db, "message");
    sqlite3_reset(msg);
    // Each message gets its own folder under slides, named by its id, holding the composition's
    // index.html.
    const fs::path folder = slides / std::to_string(i);
    fs::create_directories(folder);
    std::ofstream(folder / "index.html") << "<html></html>";
    for (int a = 0; a < 2; ++a) {
      // Attachment ids are i * 10 + a, so message 7 gets 70 and 71; they stay unique because a is
      // below 10.
      const std::int64_t id = std::int64_t{i} * 10 + a;
      const std::string path = fmt::format("photo{}.jpg", a);
      const std::string hash = "00112233445566778899aabbccddeeff";
      sqlite3_bind_int64(att, 1, id);
      sqlite3_bind_int64(att, 2, i);
      // path is rebuilt on every pass, so SQLITE_TRANSIENT makes sqlite keep its own copy.
      sqlite3_bind_text(att, 3, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(att, 4, hash.c_str(), -1, SQLITE_STATIC);
      check(sqlite3_step(att), db, "attachment");
      sqlite3_reset(att);
      // The file is named by the same db::attachment_file_name the player uses, so the refresh
      // finds every attachment on disk.
      std::ofstream(folder / db::attachment_file_name(id, hash, path)) << "jpg";
    }
  }
  sqlite3_finalize(msg);
  sqlite3_finalize(att);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// The reads of one refresh through prepared statements, each prepared once.
double bare_reads(const fs::path& db_path) {
  sqlite3* db = nullptr;
  check(sqlite3_open(db_path.c_str(), &db), db, "open");
  // Read once per call and bound to every window check, so all queries in one pass see the same
  // time.
  const std::string now = util::rfc3339_utc(std::chrono::system_clock::now());
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql);
    return st;
  };
  // NULL IsPinned counts as not pinned and NULL IsPublished as published; ?1 bounds both ends of
  // the active window. With this mirror it returns no rows.
  sqlite3_stmt* pinned = prepare(
      "SELECT m.Id, m.Name, m.Duration, m.SortOrder, m.MessageContentType, m.Source, c.FileName, c.Code, m.PublishDays, "
      "m.PublishStartTime, m.PublishEndTime, m.PagesCount FROM Message m LEFT JOIN Composition c ON m.CompositionId = c.Id "
      "WHERE COALESCE(m.IsPinned, 0) = 1 AND COALESCE(m.IsPublished, 1) = 1 AND (m.StartOn IS NULL OR m.StartOn <= ?1) "
      "AND (m.EndOn IS NULL OR m.EndOn >= ?1) ORDER BY m.SortOrder, CASE WHEN m.CreatedOn IS NULL THEN 1 ELSE 0 END, "
      "m.CreatedOn DESC, m.Id");
  sqlite3_stmt* items = prepare(
      "SELECT pi.Id, pi.SortOrder, pi.ModuleId, pi.MessageCategoryId, COALESCE(mc.PlayAllMessages, 0), "
      "COALESCE(pi.UseAllMessageCategories, 0) FROM PlaylistItem pi LEFT JOIN MessageCategory mc "
      "ON pi.MessageCategoryId = mc.Id ORDER BY pi.SortOrder, pi.Id");
  // A NULL FetchedIndex sorts as 1000000, which puts such rows after those that carry an index.
  sqlite3_stmt* category = prepare(
      "SELECT m.Id, m.Name, m.Duration, m.SortOrder, m.MessageContentType, m.Source, c.FileName, c.Code, m.PublishDays, "
      "m.PublishStartTime, m.PublishEndTime, m.PagesCount FROM Message m LEFT JOIN Composition c ON m.CompositionId = c.Id "
      "WHERE m.MessageCategoryId = ?1 AND COALESCE(m.IsPublished, 1) = 1 AND (m.StartOn IS NULL OR m.StartOn <= ?2) "
      "AND (m.EndOn IS NULL OR m.EndOn >= ?2) ORDER BY m.SortOrder, CASE WHEN m.CreatedOn IS NULL THEN 1 ELSE 0 END, "
      "m.CreatedOn DESC, COALESCE(m.FetchedIndex, 1000000), m.Id");
  sqlite3_stmt* text = prepare("SELECT Text FROM Message WHERE Id = ?1");
  sqlite3_stmt* attachments = prepare("SELECT Id, Hash, Path, Description FROM Attachment WHERE MessageId = ?1");

  // The clock starts after all statements are prepared, so only the reads are timed.
  const auto start = Clock::now();
  std::size_t cells = 0;
  // Steps every row and counts the non-empty cells; the count is checked at the end to tell when
  // no rows were read at all.
  auto drain = [&](sqlite3_stmt* st) {
    while (sqlite3_step(st) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(st); ++c) cells += sqlite3_column_bytes(st, c) > 0 ? 1 : 0;
    sqlite3_reset(st);
  };
  sqlite3_bind_text(pinned, 1, now.c_str(), -1, SQLITE_TRANSIENT);
  drain(pinned);
  std::vector<std::int64_t> categories;
  while (sqlite3_step(items) == SQLITE_ROW) categories.push_back(sqlite3_column_int64(items, 3));
  sqlite3_reset(items);
  for (std::int64_t c : categories) {
    sqlite3_bind_int64(category, 1, c);
    sqlite3_bind_text(category, 2, now.c_str(), -1, SQLITE_TRANSIENT);
    // Each category yields its 100 ids, and each id then costs a text read and an attachment read,
    // which comes to 20,000 point reads per pass.
    std::vector<std::int64_t> ids;
    while (sqlite3_step(category) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(category, 0));
    sqlite3_reset(category);
    for (std::int64_t id : ids) {
      sqlite3_bind_int64(text, 1, id);
      drain(text);
      sqlite3_bind_int64(attachments, 1, id);
      drain(attachments);
    }
  }
  // The clock stops before statements are finalized and the connection is closed.
  const double took = seconds_since(start);
  for (auto* st : {pinned, items, category, text, attachments}) sqlite3_finalize(st);
  sqlite3_close(db);
  // An empty result is only reported; the time is still returned.
  if (cells == 0) std::fprintf(stderr, "no rows read\n");
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians in seconds, plus the number of slides from the last refresh.
struct Figures {
  double refresh, bare;
  std::size_t slides;
};

// Refresh and bare reads alternate within each run, so both see the same disk cache.
Figures measure(const shell::App& app, const fs::path& db_path, int runs) {
  std::vector<double> refresh, bare;
  shell::NullEventSink sink;
  for (int r = 0; r < runs; ++r) {
    // The playlist is emptied before each refresh, so every run derives all slides again.
    app.state<app::Playlist>().set({});
    const auto start = Clock::now();
    playback::refresh_slides(app, sink, util::system_clock());
    refresh.push_back(seconds_since(start));
    bare.push_back(bare_reads(db_path));
  }
  // The slide count comes from the playlist that the last refresh left behind.
  return {median(refresh), median(bare), app.state<app::Playlist>().get().slides.size()};
}

}  // namespace

int main() {
  char pattern[] = "/tmp/bench-derive-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path home = pattern;
  // Set before anything else runs; the mirror is laid out beneath this home, in
  // io.orvanteel.player.
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  (void)logging::init({.level = spdlog::level::warn});
  const fs::path data = home / "io.orvanteel.player";
  const fs::path slides = data / "slides";
  const fs::path db_path = data / "qvplayer.db";
  fs::create_directories(slides);

  shell::App app;
  {
    // This has to come before build_mirror, which inserts into tables it expects to exist.
    auto opened = db::open_database(db_path);  // creates the schema and the index
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().c_str());
      return 1;
    }
    // The Db handle moves into the app's state, where refresh_slides and the index drop below
    // reach it.
    app.manage_once<db::Db>(std::move(*opened));
  }
  app.manage_once<app::Playlist>();
  app.manage_once<app::RotationCursors>();
  // The rows are written through a second raw connection while the app's own handle stays open.
  build_mirror(db_path, slides);

  std::printf("refresh_slides over %d messages in %d categories, files on disk (median of %d runs)\n", kMessages,
              kCategories, kRuns);
  const Figures with = measure(app, db_path, kRuns);
  std::printf("with index:    refresh %8.1f ms   bare SQL reads %8.1f ms   ratio %.2fx (target <= 2x)   slides %zu\n",
              with.refresh * 1e3, with.bare * 1e3, with.refresh / with.bare, with.slides);

  {
    // The lock lives only in this block, so it is released before measure runs again.
    auto lock = app.state<db::Db>().lock();
    // Without this index, each attachment lookup by MessageId has to scan the Attachment table.
    lock.conn().exec("DROP INDEX idx_Attachment_MessageId");
  }
  // A single run, because without the index every refresh is far slower.
  const Figures without = measure(app, db_path, 1);
  std::printf("without index: refresh %8.1f ms   bare SQL reads %8.1f ms   ratio %.2fx   slides %zu\n",
              without.refresh * 1e3, without.bare * 1e3, without.refresh / without.bare, without.slides);
  // For example, 900 ms without the index against 300 ms with it prints 3.0x.
  std::printf("index gain: refresh %.1fx faster\n", without.refresh / with.refresh);

  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  fs::remove_all(home, ec);
  return 0;
}
