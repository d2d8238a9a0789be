#pragma once
// How every statement of db/ runs: numbered parameters bound by kind, columns read by storage
// class with no silent conversions, deferred transactions with rollback, and engine exceptions
// turned into error values at the operation's edge.
//
// The helpers below throw db::Error (or SQLite::Exception) inside a run() body; run() and
// transaction() turn that into a Result. Use them under a held Db::Lock.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/database.h"

namespace db {

// The access layer's own failures: no row, wrong column type, invalid text or path.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs body and returns its value, or the text of whatever it threw.
template <class F>
auto run(F&& body) -> Result<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(body)();
      return {};
    } else {
      return std::forward<F>(body)();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// "BEGIN DEFERRED", body, "COMMIT". A failure in body or at COMMIT rolls back (when the
// connection is still inside the transaction) and returns the first error.
Status transaction(SQLite::Database& conn, const std::function<void()>& body);

// Parameters by kind; an int literal does not compile, so every value says what it binds as.
void bind(SQLite::Statement& st, int index, std::int64_t value);
void bind(SQLite::Statement& st, int index, std::uint32_t value);
void bind(SQLite::Statement& st, int index, bool flag);  // 0 or 1
void bind(SQLite::Statement& st, int index, const std::string& text);
void bind(SQLite::Statement& st, int index, const char* text);
void bind(SQLite::Statement& st, int index, std::nullopt_t);
template <class T>
void bind(SQLite::Statement& st, int index, const std::optional<T>& value) {
  if (value) bind(st, index, *value);
  else bind(st, index, std::nullopt);
}
template <class T>
  requires(!std::same_as<T, std::int64_t> && !std::same_as<T, std::uint32_t> && !std::same_as<T, bool>)
void bind(SQLite::Statement& st, int index, T value) = delete;

// Binds ?1, ?2, ... in order.
template <class... Args>
void bind_all(SQLite::Statement& st, const Args&... args) {
  int index = 0;
  (bind(st, ++index, args), ...);
}

// Typed column reads. Integer: an INTEGER value (NULL or anything else throws). Text: a TEXT
// value in valid UTF-8 (NULL or anything else throws). The optional forms give nullopt for NULL.
std::int64_t read_int(const SQLite::Statement& st, int column);
std::optional<std::int64_t> read_opt_int(const SQLite::Statement& st, int column);
std::string read_text(const SQLite::Statement& st, int column);
std::optional<std::string> read_opt_text(const SQLite::Statement& st, int column);

// Steps a statement that must yield a row; throws "query returned no rows" when it does not.
void step_row(SQLite::Statement& st);

// Collects one value per row with read(st).
template <class F>
auto read_rows(SQLite::Statement& st, F&& read) {
  std::vector<std::invoke_result_t<F&, const SQLite::Statement&>> rows;
  while (st.executeStep()) rows.push_back(read(st));
  return rows;
}

// A single statement without result rows, parameters bound in order.
template <class... Args>
void exec(SQLite::Database& conn, const char* sql, const Args&... args) {
  SQLite::Statement st(conn, sql);
  bind_all(st, args...);
  st.exec();
}

}  // namespace db
