#pragma once
// The local tables as JSON, for the player page's database view.

#include <nlohmann/json.hpp>

#include "db/database.h"

namespace SQLite {
class Column;
}

namespace db {

// {"Player": [...], "json_settings": [...], "playerInfo": [...], "template_state": [...]}: one
// object per row, keyed by column name. The first failing table fails the whole dump.
Result<nlohmann::json> dump_tables(Db& db);

// NULL -> null, INTEGER -> number, REAL -> number (null when not finite), TEXT -> string
// (ill-formed UTF-8 replaced by U+FFFD), BLOB -> lower-case hex string.
nlohmann::json sql_value_to_json(const SQLite::Column& value);

}  // namespace db
