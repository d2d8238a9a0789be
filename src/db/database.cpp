#include "db/database.h"

#include <array>
#include <optional>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "db/schema.h"
#include "db/statement.h"
#include "shell/panic.h"
#include "util/clock.h"
#include "util/identity.h"
#include "util/utf8.h"

namespace db {

struct Db::Lock::State {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  std::unique_ptr<SQLite::Database> conn;
  // Guarded by mutex. Declared after conn: the statements are finalized before it closes.
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements;
  std::vector<SQLite::Statement*> handed_out;  // during the current lock
};

namespace {

// utc_instant(t): the instant an RFC 3339 text names as UTC text that sorts by time (see
// util::utc_instant_text); anything else comes back unchanged, so it still compares as text.
void utc_instant(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const auto instant = util::utc_instant_text(std::string_view(text, size));
  if (!instant) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  sqlite3_result_text(ctx, instant->data(), static_cast<int>(instant->size()), SQLITE_TRANSIENT);
}

void register_functions(sqlite3* handle) {
  sqlite3_create_function_v2(handle, "utc_instant", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                             nullptr, utc_instant, nullptr, nullptr, nullptr);
}

// The published categories are trusted only as this release wrote them with the stored
// playlist; otherwise whatever holds their name (another form, a view) gives way to the table
// filled anew. Then the file is marked as this release's.
Status settle_published(SQLite::Database& conn) {
  return transaction(conn, [&] {
    SQLite::Statement object(conn, "SELECT type, sql FROM sqlite_master WHERE name = 'PublishedCategory'");
    std::optional<std::string> type;
    std::optional<std::string> sql;
    if (object.executeStep()) {
      type = read_opt_text(object, 0);
      sql = read_opt_text(object, 1);
    }
    object.reset();
    SQLite::Statement mark(conn,
                           "SELECT Release = ?1 AND PublishedFor IS (SELECT LastFetchedAt FROM Playlist WHERE Id = 1) "
                           "FROM SchemaWriter WHERE Id = 1");
    bind_all(mark, std::string(util::kVersion));
    const bool ours = mark.executeStep() && read_opt_int(mark, 0).value_or(0) == 1;
    mark.reset();
    if (!ours || type != "table" || sql != published_table()) {
      if (type) {
        const std::string kind = *type == "view" || *type == "index" || *type == "trigger" ? *type : "table";
        conn.exec(fmt::format("DROP {} \"PublishedCategory\"", kind));
      }
      conn.exec(published_table());
      for (const char* statement : published_first_filling()) conn.exec(statement);
    }
    exec(conn,
         "UPDATE SchemaWriter SET Release = ?1, PublishedFor = (SELECT LastFetchedAt FROM Playlist WHERE Id = 1) "
         "WHERE Id = 1",
         std::string(util::kVersion));
  });
}

}  // namespace

Db::Db(std::unique_ptr<SQLite::Database> conn) : state_(std::make_unique<Lock::State>()) {
  state_->conn = std::move(conn);
  if (state_->conn) register_functions(state_->conn->getHandle());
}
Db::~Db() = default;
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;

Db::Lock Db::lock() { return Lock(*state_); }

Db::Lock::Lock(State& state) : state_(state), uncaught_at_entry_(std::uncaught_exceptions()) {
  // Unbounded on purpose: every holder runs a finite set of statements, each bounded by the
  // engine's busy time-out.
  state_.mutex.lock();
  if (state_.poisoned) {
    state_.mutex.unlock();
    shell::panic("db: lock poisoned by an earlier failure while it was held");
  }
}

Db::Lock::~Lock() {
  // A statement left on a row would keep its read transaction open after the lock.
  for (SQLite::Statement* st : state_.handed_out) (void)st->tryReset();
  state_.handed_out.clear();
  if (std::uncaught_exceptions() > uncaught_at_entry_) state_.poisoned = true;
  state_.mutex.unlock();
}

SQLite::Database& Db::Lock::conn() const { return *state_.conn; }

SQLite::Statement& Db::Lock::cached(const char* sql) const {
  auto& slot = state_.statements[sql];
  if (!slot) {
    try {
      slot = std::make_unique<SQLite::Statement>(*state_.conn, sql);
    } catch (...) {
      state_.statements.erase(sql);
      throw;
    }
  }
  SQLite::Statement& st = *slot;
  st.reset();
  st.clearBindings();
  state_.handed_out.push_back(&st);
  return st;
}

Result<Db> open_database(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos || !util::valid_utf8(name))
    return std::unexpected("invalid path: " + util::lossy_utf8(name));

  auto opened = run([&] {
    // Read-write, create, URI names, and no engine mutex: Db's lock serialises the connection.
    auto conn = std::make_unique<SQLite::Database>(
        name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    sqlite3_extended_result_codes(conn->getHandle(), 1);
    conn->setBusyTimeout(5000);
    conn->exec(schema_batch());
    return conn;
  });
  if (!opened) return std::unexpected(opened.error());

  // A column's presence is the whole migration state: the error of a column that is already
  // there is expected and ignored.
  for (const char* migration : column_migrations()) (*opened)->tryExec(migration);
  // Created and filled in one go, or not at all: the creation fails once the table is there.
  SQLite::Database& conn = **opened;
  (void)transaction(conn, [&] {
    conn.exec(holds_table());
    conn.exec(holds_from_sources());
  });
  // A failure leaves the file as it was; the passes report what then fails.
  (void)settle_published(conn);

  return Db(std::move(*opened));
}

}  // namespace db
