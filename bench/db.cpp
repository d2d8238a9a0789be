// Mirror write and derivation query speed on a real database file.
//
// 1. replace_messages_for_source with 5,000 messages x 3 attachments, against the same rows
//    inserted by a bare prepared-statement loop in one transaction through the sqlite3 API.
//    Target: at most 1.5x the bare loop.
// 2. The queries of one slide derivation over 10,000 stored messages.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include "db/database.h"
#include "db/mirror_writes.h"
#include "db/queries.h"
#include "records/records.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 5,000 messages with 3 attachments each gives 15,000 attachment rows per write, and each figure
// is the median of five runs.
constexpr int kMessages = 5000;
constexpr int kAttachments = 3;
constexpr int kRuns = 5;

// Opens with the message's id and then appends the same headline field until the text reaches
// size, so the result is at least size characters and overshoots by less than one field; with size
// 400 every message gets about the same length of text.
std::string some_text(int id, std::size_t size) {
  std::string text = fmt::format("<message id=\"{}\">", id);
  while (text.size() < size) text += "<field name=\"headline\">Opening hours changed this week</field>";
  return text;
}

// Ids run from first_id to first_id + count - 1, and the other fields are derived from the
// position i or the id. SortOrder cycles 0..6, every tenth message has an EndOn, every fiftieth is
// pinned, the composition is 1 + id % 50 and the category is 1 + id % categories. For example,
// with first_id 100000 and 20 categories, id 100000 falls in category 1 and id 100019 in category
// 20.
std::vector<records::Message> make_messages(int count, int first_id, int categories) {
  std::vector<records::Message> messages;
  messages.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::int64_t id = first_id + i;
    records::Message m{.Id = id,
                   .Name = fmt::format("Message {}", id),
                   .Text = some_text(static_cast<int>(id), 400),
                   .Duration = 10,
                   .PagesCount = 1,
                   .SortOrder = i % 7,
                   .StartOn = "2024-01-01T00:00:00",
                   .EndOn = i % 10 == 0 ? std::optional<std::string>("2024-02-01T00:00:00") : std::nullopt,
                   .IsPublished = true,
                   .IsPinned = i % 50 == 0,
                   .MessageContentType = "Html",
                   .PublishStartTime = "00:00:00",
                   .PublishEndTime = "23:59:59",
                   .PublishDays = "0,1,2,3,4,5,6",
                   .CustomerId = 3,
                   .CreatedOn = fmt::format("2024-01-{:02}T10:00:00", 1 + i % 28),
                   .ModifiedOn = "2024-03-01T10:00:00",
                   .Composition = records::Composition{.Id = 1 + id % 50, .Name = "Template", .Code = "TPL",
                                                   .FileName = "template.html",
                                                   .Hash = "0123456789abcdef0123456789abcdef",
                                                   .HtmlHash = "fedcba9876543210fedcba9876543210"},
                   .MessageCategory = records::MessageCategory{.Id = 1 + id % categories}};
    // Attachment ids are id * 10 + a, so message 7 gets 70, 71 and 72; they cannot collide across
    // messages while kAttachments stays below 10.
    std::vector<records::Attachment> attachments;
    for (int a = 0; a < kAttachments; ++a)
      attachments.push_back(records::Attachment{.Id = id * 10 + a, .Name = fmt::format("image{}.jpg", a),
                                            .Hash = "00112233445566778899aabbccddeeff",
                                            .Path = fmt::format("files/{}/image{}.jpg", id, a),
                                            .Info = "{\"w\":1920,\"h\":1080}"});
    m.Attachments = std::move(attachments);
    messages.push_back(std::move(m));
  }
  return messages;
}

// Measured on the steady clock, so changes to the wall clock during a run do not skew the figure.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its vector by value so the caller's samples stay unsorted, and needs at least one value;
// with five values it returns the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Any failure to open ends the benchmark at once, because a missing database would make every
// later figure meaningless.
db::Db open_or_exit(const fs::path& path) {
  auto opened = db::open_database(path);
  if (!opened) {
    std::fprintf(stderr, "opening %s: %s\n", path.c_str(), opened.error().c_str());
    std::exit(1);
  }
  return std::move(*opened);
}

// Accepts only SQLITE_OK and SQLITE_DONE, which is all the inserts and exec calls here can return
// on success.
void check(int rc, sqlite3* conn, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(conn));
    std::exit(1);
  }
}

// SQLITE_STATIC means sqlite does not copy the string, so v must stay alive and unchanged until
// the statement is stepped; here that is the caller's messages vector, which outlives the loop. An
// empty optional binds NULL.
void bind_text(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
  if (v) sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
  else sqlite3_bind_null(st, i);
}
// An empty optional binds NULL, so an absent number stays absent rather than becoming 0.
void bind_int(sqlite3_stmt* st, int i, const std::optional<std::int64_t>& v) {
  if (v) sqlite3_bind_int64(st, i, *v);
  else sqlite3_bind_null(st, i);
}
// Stores true as 1 and false as 0, and an empty optional as NULL.
void bind_flag(sqlite3_stmt* st, int i, const std::optional<bool>& v) {
  if (v) sqlite3_bind_int64(st, i, *v ? 1 : 0);
  else sqlite3_bind_null(st, i);
}

// The same rows through the plain API: one transaction, statements prepared once. With
// replace, the source's rows are deleted first, as a replacement must.
double bare_insert(const fs::path& path, const std::vector<records::Message>& messages, bool replace) {
  { open_or_exit(path); }  // the schema
  // Opened read-write without SQLITE_OPEN_CREATE, so the file must already exist; the open_or_exit
  // call just before this creates it together with the schema.
  sqlite3* conn = nullptr;
  check(sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr), conn, "open");
  // Timing starts after the open, so only the write work itself is compared with
  // replace_messages_for_source.
  const auto start = Clock::now();
  // Everything up to the COMMIT runs as one transaction; without it every step would commit on its
  // own and the comparison would measure disk syncs instead.
  check(sqlite3_exec(conn, "BEGIN DEFERRED", nullptr, nullptr, nullptr), conn, "begin");
  // Attachments are deleted before their messages, because the subquery finds them through the
  // Message rows that the second statement removes.
  if (replace) {
    check(sqlite3_exec(conn,
                       "DELETE FROM Attachment WHERE MessageId IN (SELECT Id FROM Message WHERE Source = 'player');"
                       "DELETE FROM Message WHERE Source = 'player';",
                       nullptr, nullptr, nullptr),
          conn, "delete");
  }
  sqlite3_stmt *comp = nullptr, *msg = nullptr, *att = nullptr;
  // INSERT OR REPLACE is needed because messages share compositions (1 + id % 50): 5,000 messages
  // write only 50 distinct composition rows, and the rest overwrite them.
  check(sqlite3_prepare_v2(conn,
                           "INSERT OR REPLACE INTO Composition (Id, Name, Description, Code, FileName, Hash, "
                           "HtmlTemplate, HtmlHash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           -1, &comp, nullptr),
        conn, "prepare");
  check(sqlite3_prepare_v2(conn,
                           "INSERT OR REPLACE INTO Message (Id, Name, Text, Duration, PagesCount, SortOrder, StartOn, "
                           "EndOn, IsPublished, MessageContentType, PublishStartTime, PublishEndTime, PublishDays, "
                           "CompositionId, MessageCategoryId, CustomerId, CreatedOn, ModifiedOn, IsPinned, Source, "
                           "FetchedIndex) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,"
                           "?19,?20,?21)",
                           -1, &msg, nullptr),
        conn, "prepare");
  check(sqlite3_prepare_v2(conn,
                           "INSERT OR REPLACE INTO Attachment (Id, MessageId, Name, Description, Hash, Path, Info) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           -1, &att, nullptr),
        conn, "prepare");
  // Each statement is stepped and reset once per row; reset keeps the earlier bindings, but every
  // parameter is bound again anyway, so nothing from the previous message carries over.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const records::Message& m = messages[i];
    // Dereferenced without a check, because make_messages always sets both the composition and the
    // category.
    const records::Composition& c = *m.Composition;
    sqlite3_bind_int64(comp, 1, c.Id);
    bind_text(comp, 2, c.Name);
    bind_text(comp, 3, c.Description);
    bind_text(comp, 4, c.Code);
    bind_text(comp, 5, c.FileName);
    bind_text(comp, 6, c.Hash);
    bind_text(comp, 7, c.HtmlTemplate);
    bind_text(comp, 8, c.HtmlHash);
    check(sqlite3_step(comp), conn, "composition");
    sqlite3_reset(comp);

    sqlite3_bind_int64(msg, 1, m.Id);
    bind_text(msg, 2, m.Name);
    bind_text(msg, 3, m.Text);
    bind_int(msg, 4, m.Duration);
    bind_int(msg, 5, m.PagesCount);
    bind_int(msg, 6, m.SortOrder);
    bind_text(msg, 7, m.StartOn);
    bind_text(msg, 8, m.EndOn);
    bind_flag(msg, 9, m.IsPublished);
    bind_text(msg, 10, m.MessageContentType);
    bind_text(msg, 11, m.PublishStartTime);
    bind_text(msg, 12, m.PublishEndTime);
    bind_text(msg, 13, m.PublishDays);
    sqlite3_bind_int64(msg, 14, c.Id);
    sqlite3_bind_int64(msg, 15, m.MessageCategory->Id);
    bind_int(msg, 16, m.CustomerId);
    bind_text(msg, 17, m.CreatedOn);
    bind_text(msg, 18, m.ModifiedOn);
    bind_flag(msg, 19, m.IsPinned);
    // Every row is tagged with the source 'player', the same source that timed_replace passes and
    // that the delete above removes.
    sqlite3_bind_text(msg, 20, "player", -1, SQLITE_STATIC);
    // FetchedIndex records the message's position in the input list.
    sqlite3_bind_int64(msg, 21, static_cast<std::int64_t>(i));
    check(sqlite3_step(msg), conn, "message");
    sqlite3_reset(msg);

    for (const records::Attachment& a : *m.Attachments) {
      sqlite3_bind_int64(att, 1, a.Id);
      sqlite3_bind_int64(att, 2, m.Id);
      bind_text(att, 3, a.Name);
      bind_text(att, 4, a.Description);
      bind_text(att, 5, a.Hash);
      bind_text(att, 6, a.Path);
      bind_text(att, 7, a.Info);
      check(sqlite3_step(att), conn, "attachment");
      sqlite3_reset(att);
    }
  }
  // The statements are finalized before COMMIT, and the elapsed time is read after it, so the
  // commit's cost counts.
  sqlite3_finalize(comp);
  sqlite3_finalize(msg);
  sqlite3_finalize(att);
  check(sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr), conn, "commit");
  const double elapsed = seconds_since(start);
  sqlite3_close(conn);
  return elapsed;
}

// Times one replace_messages_for_source call and ends the program on error, so a failed write
// never yields a figure.
double timed_replace(db::Db& db, const std::string& source, const std::vector<records::Message>& messages) {
  const auto start = Clock::now();
  if (auto done = db::replace_messages_for_source(db, source, messages); !done) {
    std::fprintf(stderr, "replace_messages_for_source: %s\n", done.error().c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// F must return something that tests false on failure and has error(); the clock stops before the
// error check, so reporting an error is never timed.
template <class F>
double timed(const char* what, F&& f) {
  const auto start = Clock::now();
  auto result = f();
  const double elapsed = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().c_str());
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main() {
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
  std::string pattern = (fs::temp_directory_path() / "orv-bench-db-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;

  // 1. Writes.
  const auto messages = make_messages(kMessages, 1, 20);
  std::vector<double> bare_first, bare_again, first, again;
  // Each run writes to its own bare{run}.db and ours{run}.db, so the first write of every run
  // starts from empty tables.
  for (int run = 0; run < kRuns; ++run) {
    const fs::path bare_path = dir / fmt::format("bare{}.db", run);
    bare_first.push_back(bare_insert(bare_path, messages, false));
    bare_again.push_back(bare_insert(bare_path, messages, true));

    const fs::path ours_path = dir / fmt::format("ours{}.db", run);
    // One handle serves both calls, so the second replace meets the 5,000 rows that the first one
    // stored.
    db::Db db = open_or_exit(ours_path);
    first.push_back(timed_replace(db, "player", messages));  // into empty tables
    again.push_back(timed_replace(db, "player", messages));  // over the same rows
  }
  // Ratios are ours over bare: for example, a bare loop at 40 ms against ours at 50 ms prints
  // 1.25x, within the 1.50x target.
  const double b1 = median(bare_first), b2 = median(bare_again), f1 = median(first), f2 = median(again);
  fmt::print("replace_messages_for_source, {} messages x {} attachments (median of {} runs)\n", kMessages,
             kAttachments, kRuns);
  fmt::print("  into empty tables:    bare sqlite3 loop {:7.1f} ms   ours {:7.1f} ms   ratio {:.2f}x\n", b1 * 1e3,
             f1 * 1e3, f1 / b1);
  fmt::print("  over the stored rows: bare sqlite3 loop {:7.1f} ms   ours {:7.1f} ms   ratio {:.2f}x\n", b2 * 1e3,
             f2 * 1e3, f2 / b2);
  fmt::print("  (over the stored rows both delete the source's rows first, in the same transaction)\n");
  fmt::print("  target: at most 1.50x\n\n");

  // 2. Derivation queries over 10,000 messages in 20 categories, a few pinned.
  db::Db db = open_or_exit(dir / "derive.db");
  // Ids 100000 to 109999 spread over 20 categories give 500 messages each, with every fiftieth
  // pinned.
  const auto all = make_messages(10000, 100000, 20);
  // Each category is stored under its own source name, "category:N", through the same replace
  // call, and this setup is not timed.
  for (int category = 1; category <= 20; ++category) {
    std::vector<records::Message> of_category;
    for (const auto& m : all)
      if (m.MessageCategory->Id == category) of_category.push_back(m);
    timed_replace(db, fmt::format("category:{}", category), of_category);
  }
  // One timestamp serves every run, so all runs query the same active window.
  const std::string now = util::rfc3339_utc(std::chrono::system_clock::now());
  std::vector<double> pinned, items, categories, per_category, attachments;
  for (int run = 0; run < kRuns; ++run) {
    pinned.push_back(timed("active_pinned_messages", [&] { return db::active_pinned_messages(db, now); }));
    items.push_back(timed("playlist_items_in_order", [&] { return db::playlist_items_in_order(db); }));
    categories.push_back(timed("message_category_ids", [&] { return db::message_category_ids(db); }));
    per_category.push_back(timed("category_messages", [&]() -> db::Status {
      for (int category = 1; category <= 20; ++category)
        if (auto rows = db::category_messages(db, category); !rows) return std::unexpected(rows.error());
      return {};
    }));
    attachments.push_back(timed("message_attachments", [&]() -> db::Status {
      // Queries the attachments of the first 20 stored message ids, three rows each.
      for (int id = 100000; id < 100020; ++id)
        if (auto rows = db::message_attachments(db, id); !rows) return std::unexpected(rows.error());
      return {};
    }));
  }
  fmt::print("derivation queries over 10,000 messages (median of {} runs)\n", kRuns);
  fmt::print("  active_pinned_messages:              {:8.2f} ms\n", median(pinned) * 1e3);
  fmt::print("  playlist_items_in_order:             {:8.2f} ms\n", median(items) * 1e3);
  fmt::print("  message_category_ids:                {:8.2f} ms\n", median(categories) * 1e3);
  fmt::print("  category_messages, all 20:           {:8.2f} ms\n", median(per_category) * 1e3);
  fmt::print("  message_attachments, 20 messages:    {:8.2f} ms\n", median(attachments) * 1e3);

  // The error_code overload reports failures in ec instead of throwing, so a leftover temporary
  // file cannot fail the benchmark after its figures are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
