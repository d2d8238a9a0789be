#pragma once
// The database's schema: the batch run at every open and the column migrations after it.

#include <span>

namespace db {

// CREATE TABLE IF NOT EXISTS for every table, and the four single rows (SchemaWriter: which
// release last opened the file, and the stored playlist the published categories were written with).
const char* schema_batch();

// ALTER TABLE ... ADD COLUMN statements, run one by one; each fails once its column exists.
// Then the indexes (CREATE INDEX IF NOT EXISTS), which change no table.
std::span<const char* const> column_migrations();

// The table of which lists hold which message, and its first filling: a file made before it
// existed gets one hold per message, from the list that delivered the message last. Run once,
// together, when the table is created.
const char* holds_table();
const char* holds_from_sources();

// The table of the categories the player publishes, and what is run with its creation.
const char* published_table();
std::span<const char* const> published_first_filling();

}  // namespace db
