/*
 * Turns four local tables into one JSON object for the player page's database view. dump_tables
 * holds the database lock while it reads every row of each table in turn, and sql_value_to_json
 * maps each cell's SQLite storage class to a JSON type. An exception from any table goes through
 * run and becomes the error result of the whole dump.
 */
#include "db/dump.h"

#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/statement.h"
#include "util/digest.h"
#include "util/utf8.h"

namespace db {

nlohmann::json sql_value_to_json(const SQLite::Column& value) {
  switch (value.getType()) {
    case SQLITE_INTEGER:
      return value.getInt64();
    case SQLITE_FLOAT: {
      const double d = value.getDouble();
      // Infinity and NaN have no JSON number form, so such a cell becomes null and the dump does
      // not fail.
      return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json();
    }
    case SQLITE_TEXT: {
      const char* text = value.getText();
      // Replaced, not refused: a file edited from outside must not break the page's view.
      return util::lossy_utf8(std::string_view(text, static_cast<std::size_t>(value.getBytes())));
    }
    case SQLITE_BLOB: {
      const void* blob = value.getBlob();
      const auto size = static_cast<std::size_t>(value.getBytes());
      // The blob's bytes are passed with their exact length, so embedded zero bytes are kept.
      return util::to_hex(std::string_view(static_cast<const char*>(blob), size));
    }
    default:
      return nullptr;
  }
}

Result<nlohmann::json> dump_tables(Db& db) {
  auto lock = db.lock();
  return run([&] {
    nlohmann::json result = nlohmann::json::object();
    // The table names are fixed literals, so formatting them into the SQL text adds no outside
    // input.
    for (const char* table : {"Player", "playerInfo", "json_settings", "template_state"}) {
      SQLite::Statement st(lock.conn(), fmt::format("SELECT * FROM {}", table));
      nlohmann::json rows = nlohmann::json::array();
      while (st.executeStep()) {
        nlohmann::json row = nlohmann::json::object();
        // Cells are keyed by column name, so if two columns share a name, the later one's value
        // replaces the earlier one.
        for (int i = 0; i < st.getColumnCount(); ++i) row[st.getColumnName(i)] = sql_value_to_json(st.getColumn(i));
        rows.push_back(std::move(row));
      }
      result[table] = std::move(rows);
    }
    return result;
  });
}

}  // namespace db
