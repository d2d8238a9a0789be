/*
 * Column reads check each value's storage class and throw db::Error naming the class, the index
 * and the column name, and text is also checked as UTF-8. transaction wraps BEGIN, the body and
 * COMMIT each in run(), so every throw becomes an error value, and rolls back only while the
 * connection still reports an open transaction.
 */
#include "db/statement.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "util/utf8.h"

namespace db {

namespace {

// SQLITE_NULL, and any code not listed, reads as "Null".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

[[noreturn]] void wrong_type(const SQLite::Statement& st, int column, int type) {
  throw Error(fmt::format("invalid column type {} at index {}, name {}", storage_class_name(type), column,
                          st.getColumnName(column)));
}

// The length comes from getBytes rather than a terminating NUL, so text with embedded NUL bytes is
// kept whole before the UTF-8 check.
std::string text_of(const SQLite::Statement& st, int column) {
  const SQLite::Column c = st.getColumn(column);
  const char* bytes = c.getText();  // before getBytes, as the engine asks
  std::string text(bytes, static_cast<std::size_t>(c.getBytes()));
  if (!util::valid_utf8(text))
    throw Error(fmt::format("invalid UTF-8 text at index {}, name {}", column, st.getColumnName(column)));
  return text;
}

// Rolls back when the connection is still inside a transaction; the rollback's own error is
// not reported, the error that caused it is.
void rollback_if_open(SQLite::Database& conn) {
  // Autocommit is 0 only inside a transaction, so a COMMIT after which the engine has already
  // rolled back gets no second ROLLBACK.
  if (sqlite3_get_autocommit(conn.getHandle()) == 0) conn.tryExec("ROLLBACK");
}

}  // namespace

Status transaction(SQLite::Database& conn, const std::function<void()>& body) {
  // A failed BEGIN opened nothing, so it returns without a rollback.
  if (auto begun = run([&] { conn.exec("BEGIN DEFERRED"); }); !begun) return begun;
  if (auto done = run(body); !done) {
    rollback_if_open(conn);
    return done;
  }
  if (auto committed = run([&] { conn.exec("COMMIT"); }); !committed) {
    rollback_if_open(conn);
    return committed;
  }
  return {};
}

void bind(SQLite::Statement& st, int index, std::int64_t value) { st.bind(index, value); }
void bind(SQLite::Statement& st, int index, std::uint32_t value) { st.bind(index, value); }
// Stored as INTEGER 1 or 0, so read_int reads it back.
void bind(SQLite::Statement& st, int index, bool flag) { st.bind(index, static_cast<std::int64_t>(flag ? 1 : 0)); }
void bind(SQLite::Statement& st, int index, const std::string& text) { st.bind(index, text); }
void bind(SQLite::Statement& st, int index, const char* text) { st.bind(index, text); }
void bind(SQLite::Statement& st, int index, std::nullopt_t) { st.bind(index); }

std::int64_t read_int(const SQLite::Statement& st, int column) {
  const SQLite::Column c = st.getColumn(column);
  // No conversion: a REAL 3.0 or the TEXT "3" throws here instead of becoming 3.
  if (const int type = c.getType(); type != SQLITE_INTEGER) wrong_type(st, column, type);
  return c.getInt64();
}

std::optional<std::int64_t> read_opt_int(const SQLite::Statement& st, int column) {
  // NULL is checked first, so it gives nullopt rather than the type error read_int would throw.
  if (st.isColumnNull(column)) return std::nullopt;
  return read_int(st, column);
}

std::string read_text(const SQLite::Statement& st, int column) {
  if (const int type = st.getColumn(column).getType(); type != SQLITE_TEXT) wrong_type(st, column, type);
  return text_of(st, column);
}

std::optional<std::string> read_opt_text(const SQLite::Statement& st, int column) {
  if (st.isColumnNull(column)) return std::nullopt;
  return read_text(st, column);
}

void step_row(SQLite::Statement& st) {
  // executeStep returns false when the statement finished without yielding a row.
  if (!st.executeStep()) throw Error("query returned no rows");
}

}  // namespace db
